#include "app/CertStore.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include <wx/filename.h>

#include "lib/Base64.h"
#include "lib/Logging.h"
#include "lib/wxHelper.h"

namespace {

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

} // namespace

std::string CertStoreFileName(const std::string& typedNumber, std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);

    wxString number = wxString(typedNumber.c_str(), *wxConvCurrent);
    const wxString forbidden = wxFileName::GetForbiddenChars(wxPATH_NATIVE);
    for (wxUniChar c : forbidden) number.Replace(wxString(c), "_");
    const wxString separators = wxFileName::GetPathSeparators(wxPATH_NATIVE);
    if (!separators.empty()) number.Replace(wxString(separators[0]), "_");

    char date[128];
    char time[128];
    if (std::strftime(date, sizeof date, "%Y-%m-%d", &local) == 0) date[0] = '\0';
    if (std::strftime(time, sizeof time, "%H-%M-%S", &local) == 0) time[0] = '\0';
    return std::string("Registrierkasse") + "_" + Quarvel::WxStr2MB(number) + "_" + date + "_" + time + ".txt";
}

std::string CertStorePem(const std::vector<unsigned char>& der) {
    return Quarvel::PemFromDer(der);
}

std::string SaveToCertStore(const std::vector<unsigned char>& der, const std::string& typedNumber) {
    const std::string pem = CertStorePem(der);
    const std::string folder = Quarvel::WxStr2MB(wxFileName::GetHomeDir()) + "/CertStore";
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        mkdir(folder.c_str(), 0777);
        Quarvel::LibLogging::GetHandle(0)->LogMessage("CertStore folder created");
    }
    const std::string path = folder + "/" + CertStoreFileName(typedNumber, std::time(nullptr));
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "wb"));
    bool written = file && std::fwrite(pem.data(), 1, pem.size(), file.get()) == pem.size();
    if (file) written = std::fclose(file.release()) == 0 && written;
    if (!written) {
        Quarvel::LibLogging::GetHandle(0)->LogError("error writing certificate file " + path);
        return std::string();
    }
    return path;
}
