#pragma once
// The program's only window: kind, number and e-mail in, progress and the
// issued certificate's serial number out.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <wx/aboutdlg.h>
#include <wx/frame.h>
#include <wx/timer.h>

#include "workflow/CardStatus.h"

class wxButton;
class wxComboBox;
class wxGauge;
class wxMenuBar;
class wxPanel;
class wxStaticBitmap;
class wxStaticBox;
class wxStaticText;
class wxTextCtrl;
class IssueCardWorkflow;

class MainFrame : public wxFrame {
public:
    // Above the toolkit's stock ids: GTK gives a stock id its stock accelerator
    // (5006 is wxID_EXIT, which would bind Ctrl+Q to another menu entry).
    enum {
        ID_ACTIVATE = wxID_HIGHEST + 1,
        ID_SHOW_CERT,
        ID_DETAILS,
        ID_MENU_CLOSE,
        ID_MENU_ABOUT,
        ID_MENU_AUSSTELLUNGEN,
        ID_HILFE,
        ID_COPY_HEX,
        ID_COPY_DEC,
        ID_CANCEL,
        ID_MENU_PROTOKOLL,
    };

    // The style is always wxDEFAULT_FRAME_STYLE, whatever is passed.
    MainFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, long style = wxDEFAULT_FRAME_STYLE);

    // Unattended run: the texts are used as they are, no control is touched.
    // Joins a worker that is still running: no event may reach a destroyed window.
    ~MainFrame() override;

    void SetParameter(const std::string& number, const std::string& email, const std::string& kind);
    void EnableControls(bool enable);

    // Stores the window's certificate as PEM text in $HOME/CertStore; always true.
    // A run's certificate is stored by its worker (SetCertificateStore), so
    // that the detail record names the file.
    bool save_Cert();
    // "Registrierkasse_<number field>_<date>_<time>.txt" for the current time.
    std::string AppendTime_strNumber();

    // "0x" + hex digits of a serial number -> its decimal digits, without
    // sign or grouping; empty when the text holds no hex number.
    static std::string SerialToDecimal(const std::string& hexSerial);

    // True from the start of an activation until its final event.
    bool ActivationRunning() const { return m_Worker != nullptr; }
    // True while a run may still be cancelled (before the card's PIN change).
    bool CancelPossible() const;

    // Shows the frame; in window mode the reader status is polled from then on.
    bool Show(bool show = true) override;
    // The status line's text as shown.
    wxString GetStatusLine() const { return m_StatusText; }
    // What the status line says about a reader poll.
    static wxString CardStatusText(const CardStatus& status);
    // Shows a poll's result while no activation runs.
    void ShowCardStatus(const CardStatus& status);
    // The about box's content.
    wxAboutDialogInfo AboutInfo() const;
    // Recomputes the minimum size from the controls (after a font change).
    void UpdateLayout();
    // What the operator is told about the card while a run goes on.
    static wxString RunStatusText(const wxString& stage, int serviceWaitSeconds);

    virtual void evt_OnClick(wxCommandEvent& event);
    virtual void evt_show_sig(wxCommandEvent& event);
    virtual void evt_details(wxCommandEvent& event);
    virtual void evt_menu_close(wxCommandEvent& event);
    virtual void evt_menu_about(wxCommandEvent& event);
    virtual void evt_menu_ausstellungen(wxCommandEvent& event);
    virtual void evt_hilfe(wxCommandEvent& event);
    virtual void evt_success(wxCommandEvent& event);
    virtual void evt_error(wxCommandEvent& event);
    virtual void evt_gauge_setvalue(wxCommandEvent& event);
    virtual void evt_gauge_setrange(wxCommandEvent& event);
    virtual void evt_gauge_update(wxCommandEvent& event);
    virtual void evt_gauge_finished(wxCommandEvent& event);
    // "Abbrechen" (button, Esc): asks the run to stop while it still may.
    void evt_cancel(wxCommandEvent& event);
    // "Protokoll anzeigen": the program's current log, read-only.
    void evt_menu_protokoll(wxCommandEvent& event);

protected:
    // Starts the worker for a checked request.
    virtual void StartActivation(const std::string& kind, const std::string& number, const std::string& email);
    // Ends an unattended run with the given process exit status.
    void EndParameterRun(int status);

private:
    void set_properties();
    void do_layout();
    void OnClose(wxCloseEvent& event);
    // Stop, Wait and delete the held worker; detached first when it may still post.
    void ReleaseWorker(bool detach);
    void EndBusy();
    void SetStatusLine(const wxString& text);
    void ShowRunStatus();
    void OnRunTimer(wxTimerEvent& event);
    void OnPanelSize(wxSizeEvent& event);
    // Enter in the number or e-mail field: the run starts at once, without
    // the default button's pressed-look delay.
    void OnFieldEnter(wxCommandEvent& event);
    void OnKindChanged(wxCommandEvent& event);
    void OnCharHook(wxKeyEvent& event);
    // The run has reached its point of no return: no cancel from here on.
    void OnNoCancel(wxCommandEvent& event);
    // The cancel button beside "Aktivieren", shown while a run goes on.
    void ShowCancel(bool shown);
    // Accessible names, bound labels, the caret-free kind choice and the Tab order.
    void SetUpAccessibility();
    void ClearGauge();
    // The issuance log with the detail records in a table of the program's own.
    void ShowIssuanceTable();
    // A default route in the kernel's table: the maker's page may be reachable.
    static bool NetworkAvailable();
    // The manual page's roff text and where it was found; empty when none is there.
    static std::string ReadManualPage(std::string& path);
    // The serial fields for a certificate serial ("0x" + hex digits).
    void ShowSerial(const std::string& hexSerial);
    void CopyToClipboard(const wxString& text);
    void ClearResult();
    // Ends a run in window mode: inputs back, focus on the number field, polling resumed.
    void ReadyAgain();
    // Short notice that an outside program could not be started.
    void ShowNotice(const wxString& text);
    std::string KeepTempFile(const std::string& prefix, const std::string& suffix, const std::string& bytes);

    std::string m_ParamNumber;
    std::string m_ParamEmail;
    std::string m_ParamKind;
    bool m_ParameterMode = false;

    wxStaticBox* m_ResultBox = nullptr;
    wxMenuBar* m_MenuBar = nullptr;
    wxStaticBitmap* m_Logo = nullptr;
    wxComboBox* m_KindChoice = nullptr;
    wxTextCtrl* m_NumberField = nullptr;
    wxTextCtrl* m_EmailField = nullptr;
    wxStaticText* m_EmailLabel = nullptr;
    wxStaticText* m_SerialHeading = nullptr;
    wxStaticText* m_HexLabel = nullptr;
    wxStaticText* m_DecLabel = nullptr;
    wxButton* m_ActivateButton = nullptr;
    wxButton* m_CancelButton = nullptr;
    wxStaticText* m_StatusLine = nullptr;
    wxString m_StatusText;
    wxButton* m_CopyHex = nullptr;
    wxButton* m_CopyDec = nullptr;
    wxGauge* m_Gauge = nullptr;
    wxTextCtrl* m_SerialHex = nullptr;
    wxTextCtrl* m_SerialDec = nullptr;
    wxButton* m_ShowCertButton = nullptr;
    wxTextCtrl* m_DetailsText = nullptr;
    wxButton* m_HelpButton = nullptr;
    wxButton* m_DetailsButton = nullptr;
    wxPanel* m_Panel = nullptr;
    bool m_DetailsShown = false;
    std::vector<unsigned char> m_Certificate;
    IssueCardWorkflow* m_Worker = nullptr;
    int m_GaugeMax = 0;
    int m_PendingGaugeValue = 0;
    bool m_Busy = false;                  // the busy cursor is on for the running worker
    bool m_NoCancel = false;              // the running worker has passed its point of no return
    bool m_CancelAsked = false;           // the operator cancelled the running worker
    bool m_CloseAfterRun = false;         // the window closes once the cancelled run has ended
    std::string m_SavedCertPath;          // the PEM file of the last success, empty when it could not be written
    std::vector<std::string> m_TempFiles; // copies for outside programs, removed with the window
    wxTimer m_RunTimer;                   // looks at the worker's wait for the service once a second
    std::unique_ptr<CardStatusWatcher> m_Watcher;
    // The last reader poll shown, for the card a run refuses as already activated.
    CardStatus m_LastCardStatus;
    bool m_HaveCardStatus = false;
    std::chrono::steady_clock::time_point m_KeepRunStatusUntil{};

    wxDECLARE_EVENT_TABLE();
};
