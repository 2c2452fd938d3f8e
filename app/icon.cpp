/*
 * Draws the program's images in code. Both images use the same card and chip colours. The window
 * icon is built pixel by pixel in a 32 x 32 wxImage with alpha: a rounded card with a vertical
 * shade, a chip with a cross, and two light rows. The logo is drawn with an anti-aliasing wxGCDC
 * onto a white 24-bit bitmap that a memory DC holds. Under the card, the name "Quarvel" and the
 * subtitle "Fenrola" are centred in pixel-sized fonts.
 */
#include "app/icon.h"

#include <algorithm>

#include <wx/dcgraph.h>
#include <wx/dcmemory.h>
#include <wx/font.h>
#include <wx/image.h>

namespace {

const wxColour kCardBlue(24, 78, 140);
const wxColour kCardLight(70, 130, 200);
const wxColour kChipGold(222, 178, 60);
const wxColour kChipLine(150, 110, 30);

// The point is clamped into the rectangle shrunk by radius, and it lies inside when it is within
// radius of that clamped point. Example with left 1, top 6, radius 3: (1,6) clamps to (4,9), and 9
// + 9 = 18 > 9, so it is outside; (4,6) clamps to (4,9), and 0 + 9 = 9 ≤ 9, so it is inside.
bool InsideRoundedRect(int x, int y, int left, int top, int right, int bottom, int radius) {
    if (x < left || x > right || y < top || y > bottom) return false;
    const int cx = x < left + radius ? left + radius : (x > right - radius ? right - radius : x);
    const int cy = y < top + radius ? top + radius : (y > bottom - radius ? bottom - radius : y);
    const int dx = x - cx;
    const int dy = y - cy;
    return dx * dx + dy * dy <= radius * radius;
}

// Card with a vertical shade, a chip and two text lines; transparent outside.
wxImage DrawIconImage() {
    const int size = 32;
    wxImage image(size, size);
    image.InitAlpha();
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            // The card covers x 1 to 30 and y 6 to 25, bounds included, with a corner radius of 3.
            if (!InsideRoundedRect(x, y, 1, 6, 30, 25, 3)) {
                // Pixels outside the card are set to black with alpha 0, so no stray colour shows
                // at the edges.
                image.SetRGB(x, y, 0, 0, 0);
                image.SetAlpha(x, y, 0);
                continue;
            }
            // Shade from light at the top to dark at the bottom.
            const int t = (y - 6) * 255 / 19;
            // t runs from 0 on the card's top row to (25 - 6) * 255 / 19 = 255 on its bottom row;
            // at y = 15 it is 120. mix gives a at t 0 and b at t 255, and the products stay below
            // 255 * 255.
            const auto mix = [t](unsigned char a, unsigned char b) {
                return static_cast<unsigned char>((a * (255 - t) + b * t) / 255);
            };
            unsigned char r = mix(kCardLight.Red(), kCardBlue.Red());
            unsigned char g = mix(kCardLight.Green(), kCardBlue.Green());
            unsigned char b = mix(kCardLight.Blue(), kCardBlue.Blue());
            // The chip is the 8 x 8 square x 5 to 12, y 11 to 18. Its line pixels are its border
            // plus a cross at x 8 and y 14.
            const bool chip = x >= 5 && x <= 12 && y >= 11 && y <= 18;
            const bool chipLine = chip && (x == 8 || y == 14 || x == 5 || x == 12 || y == 11 || y == 18);
            // Two pixel rows from x 5 to 26, with a gap at x 15 and 16 that splits them into two
            // words.
            const bool textLine = (y == 21 || y == 22) && x >= 5 && x <= 26 && !(x >= 15 && x <= 16);
            // Order matters: chip lines win over the chip fill, and the chip wins over the text
            // rows.
            if (chipLine) {
                r = kChipLine.Red();
                g = kChipLine.Green();
                b = kChipLine.Blue();
            } else if (chip) {
                r = kChipGold.Red();
                g = kChipGold.Green();
                b = kChipGold.Blue();
            } else if (textLine) {
                r = g = b = 235;
            }
            image.SetRGB(x, y, r, g, b);
            image.SetAlpha(x, y, 255);
        }
    }
    return image;
}

} // namespace

wxIcon GetWindowIcon() {
    wxIcon icon;
    icon.CopyFromBitmap(wxBitmap(DrawIconImage()));
    return icon;
}

wxBitmap GetLogoBitmap() {
    const int width = 232;
    const int height = 167;
    // A 24-bit bitmap has no alpha, so it is cleared to white first.
    wxBitmap bitmap(width, height, 24);
    wxMemoryDC memory(bitmap);
    memory.SetBackground(*wxWHITE_BRUSH);
    memory.Clear();
    {
        // The inner block destroys the wxGCDC before the bitmap is taken out of the memory DC at
        // the end.
        wxGCDC dc(memory);
        // A card, slightly tilted by its shadow, with the chip.
        dc.SetPen(*wxTRANSPARENT_PEN);
        // The shadow is offset by 4 pixels right and down and drawn first, so the card covers all
        // of it except that edge.
        dc.SetBrush(wxBrush(wxColour(210, 215, 225)));
        dc.DrawRoundedRectangle(70, 14, 96, 62, 8);
        dc.SetBrush(wxBrush(kCardBlue));
        dc.DrawRoundedRectangle(66, 10, 96, 62, 8);
        dc.SetBrush(wxBrush(kCardLight));
        // The light band is a rounded rectangle 22 high. The plain rectangle from y 22 to 31
        // squares off its lower corners, so the band ends straight at y 32.
        dc.DrawRoundedRectangle(66, 10, 96, 22, 8);
        dc.DrawRectangle(66, 22, 96, 10);
        dc.SetBrush(wxBrush(kChipGold));
        dc.SetPen(wxPen(kChipLine, 1));
        // The chip is 22 x 18 at (78,34); its lines cross at x 89 = 78 + 11 and y 43 = 34 + 9.
        dc.DrawRoundedRectangle(78, 34, 22, 18, 3);
        dc.DrawLine(89, 34, 89, 52);
        dc.DrawLine(78, 43, 100, 43);
        dc.SetPen(wxPen(wxColour(235, 235, 240), 2));
        dc.DrawLine(108, 58, 150, 58);
        dc.DrawLine(108, 64, 136, 64);

        // Pixel sizes: the picture is fixed, the desktop's text scale must not grow its letters.
        wxFont title(wxFontInfo(wxSize(0, 34)).Family(wxFONTFAMILY_SWISS).Bold());
        dc.SetFont(title);
        dc.SetTextForeground(kCardBlue);
        const wxString name = "Quarvel";
        wxSize extent = dc.GetTextExtent(name);
        // The title is centred: (232 - width) / 2.
        dc.DrawText(name, (width - extent.x) / 2, 84);

        const int subtitleTop = 84 + extent.y + 4;
        wxFont subtitle(wxFontInfo(wxSize(0, 19)).Family(wxFONTFAMILY_SWISS));
        dc.SetFont(subtitle);
        dc.SetTextForeground(wxColour(90, 90, 100));
        const wxString product = "Fenrola";
        extent = dc.GetTextExtent(product);
        // The subtitle sits 4 pixels under the title, but no lower than 2 pixels above the bottom;
        // with a text height of 23, its top is at most 167 - 23 - 2 = 142.
        dc.DrawText(product, (width - extent.x) / 2, std::min(subtitleTop, height - extent.y - 2));
    }
    // Taking the bitmap out of the memory DC completes the drawing, so the bitmap can be returned.
    memory.SelectObject(wxNullBitmap);
    return bitmap;
}
