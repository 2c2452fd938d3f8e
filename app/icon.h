#pragma once
// The program's own images, drawn in code: the window icon and the logo.
#include <wx/bitmap.h>
#include <wx/icon.h>

// 32 x 32 window icon: a signature card with its chip.
wxIcon GetWindowIcon();
// 232 x 167 logo for the top of the main window.
wxBitmap GetLogoBitmap();
