#include "app/CertStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <wx/filename.h>

#include "lib/Base64.h"
#include "lib/Logging.h"
#include "lib/SafeOpen.h"
#include "lib/wxHelper.h"

namespace {

// Enough for every activation of one number within one second.
const int kMaxNameTries = 10000;

// name.txt when free, else name-2.txt, name-3.txt, ...: an existing file is
// never opened, so no earlier certificate is ever overwritten. The descriptor
// and its path, or -1.
int CreateFreshFile(const std::string& folder, const std::string& fileName, std::string& path) {
    const size_t dot = fileName.rfind('.');
    const std::string stem = fileName.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : fileName.substr(dot);
    for (int n = 1; n <= kMaxNameTries; ++n) {
        path = folder;
        path += '/';
        path += stem;
        if (n > 1) path += "-" + std::to_string(n);
        path += extension;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return -1;
    }
    return -1;
}

} // namespace

std::string CertStoreFileName(const std::string& typedNumber, std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);

    wxString number = wxString(typedNumber.c_str(), *wxConvCurrent);
    const wxString forbidden = wxFileName::GetForbiddenChars(wxPATH_NATIVE);
    for (wxUniChar c : forbidden) number.Replace(wxString(c), "_");
    const wxString separators = wxFileName::GetPathSeparators(wxPATH_NATIVE);
    if (!separators.empty()) number.Replace(wxString(separators[0]), "_");
    // A line break or tab in a file name breaks every script that lists the folder.
    for (auto it = number.begin(); it != number.end(); ++it) {
        const wxUniChar c = *it;
        if (c < 0x20 || c == 0x7F) *it = '_';
    }

    char date[128];
    char time[128];
    if (std::strftime(date, sizeof date, "%Y-%m-%d", &local) == 0) date[0] = '\0';
    if (std::strftime(time, sizeof time, "%H-%M-%S", &local) == 0) time[0] = '\0';
    return std::string("Registrierkasse") + "_" + Quarvel::WxStr2MB(number) + "_" + date + "_" + time + ".txt";
}

std::string CertStorePem(const std::vector<unsigned char>& der) { return Quarvel::PemFromDer(der); }

std::string SaveToCertStore(const std::vector<unsigned char>& der, const std::string& typedNumber) {
    const std::string pem = CertStorePem(der);
    const std::string folder = Quarvel::WxStr2MB(wxFileName::GetHomeDir()) + "/CertStore";
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        mkdir(folder.c_str(), 0777);
        Quarvel::LibLogging::GetHandle(0)->LogMessage("CertStore folder created");
    }
    std::string path;
    const int fd = CreateFreshFile(folder, CertStoreFileName(typedNumber, std::time(nullptr)), path);
    bool written = fd >= 0 && Quarvel::WriteAllTo(fd, pem);
    if (fd >= 0) written = close(fd) == 0 && written;
    if (!written) {
        // A file this call made but could not fill holds no certificate.
        if (fd >= 0) unlink(path.c_str());
        Quarvel::LibLogging::GetHandle(0)->LogError("error writing certificate file " + path);
        return std::string();
    }
    return path;
}
