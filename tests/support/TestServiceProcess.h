#pragma once
// The testbed activation service (<build>/bin/fenrola-testservice) as a child
// process on a free loopback port, stopped and reaped with the object.
#include <sys/types.h>

#include <string>
#include <vector>

namespace fenrola::testsupport {

class TestServiceProcess {
public:
    // Waits at most waitSeconds for the base URL and the CA file on stdout.
    TestServiceProcess(const std::string& stateDir, const std::vector<std::string>& extraArgs = {},
                       int waitSeconds = 30);
    ~TestServiceProcess();
    TestServiceProcess(const TestServiceProcess&) = delete;
    TestServiceProcess& operator=(const TestServiceProcess&) = delete;

    bool Started() const { return m_Error.empty(); }
    const std::string& Error() const { return m_Error; }
    const std::string& BaseUrl() const { return m_BaseUrl; }
    const std::string& CaFile() const { return m_CaFile; }

    // <FENROLA_BUILD_DIR>/bin/fenrola-testservice, else beside the running test.
    static std::string Executable();

private:
    void Stop();

    pid_t m_Pid = -1;
    int m_Stdout = -1; // kept open: the service must not write into a closed pipe
    std::string m_BaseUrl;
    std::string m_CaFile;
    std::string m_Error;
};

} // namespace fenrola::testsupport
