// The yardstick for the window's start: an empty wxWidgets frame, built
// with the same compiler flags and libraries as the program, shown at once.
#include <wx/app.h>
#include <wx/frame.h>

namespace {

class BareApp : public wxApp {
public:
    bool OnInit() override {
        auto* frame = new wxFrame(nullptr, wxID_ANY, "bare frame");
        frame->Show(true);
        return true;
    }
};

} // namespace

wxIMPLEMENT_APP(BareApp);
