#pragma once
// What the toolkit does not do by itself for screen readers and keyboard
// users: names for controls without a visible label, labels bound to their
// control (mnemonic and accessible name), a read-only choice without a caret.
#include <wx/string.h>

class wxComboBox;
class wxStaticText;
class wxWindow;

// The name a screen reader reads for the control.
void SetAccessibleName(wxWindow* control, const wxString& name);
// The control's accessible name is read from this label; its mnemonic focuses the control.
void BindLabel(wxStaticText* label, wxWindow* control);
// The control is labelled by another control (a screen reader names it after it).
void SetLabelledBy(wxWindow* control, wxWindow* label);
// The choice cannot be typed into: no blinking text caret in it, one Tab stop.
void MakeReadOnlyChoice(wxComboBox* choice);
// The control's accessible name as a screen reader gets it (empty when none).
wxString AccessibleName(wxWindow* control);
