#include "service/VantorelService.h"
#include "vst/VstFaultedLibraries.h"

#include <Poco/Exception.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

// Runs the service; `pidFile` gets the pid file it wrote, also when the run ends in an exception.
int runService(int argc, char** argv, std::string& pidFile) {
    try {
        vantorel::VantorelService service;
        try {
            const int code = service.run(argc, argv);
            pidFile = service.pidFile();
            return code;
        } catch (...) {
            pidFile = service.pidFile();
            throw;
        }
    } catch (const Poco::Exception& e) {
        std::cerr << e.displayText() << std::endl;
        return Poco::Util::Application::EXIT_SOFTWARE;
    } catch (const std::exception& e) {
        // Anything else escaping the framework would abort the process; it ends the same way instead.
        std::cerr << e.what() << std::endl;
        return Poco::Util::Application::EXIT_SOFTWARE;
    } catch (...) {
        std::cerr << "unknown exception" << std::endl;
        return Poco::Util::Application::EXIT_SOFTWARE;
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string pidFile;
    const int code = runService(argc, argv, pidFile);
    // The service has stopped and saved everything. A plug-in library that faulted was never unloaded, and
    // the ordinary end of the process would still run its destructors (the loader finalises every library
    // left loaded) inside the state the fault left, which may hang or crash the stop: end without them.
    // What the ordinary end does that others see is done here first: the pid file goes (the framework
    // removes it at exit), and whatever the standard streams still buffer is written (log lines reach
    // their file as they are logged).
    if (vantorel::VstFaultedLibraries::any()) {
        vantorel::removePidFile(pidFile);
        std::cout.flush();
        std::clog.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}
