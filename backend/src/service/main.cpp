#include "service/VantorelService.h"
#include "vst/VstFaultedLibraries.h"

#include <Poco/Exception.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

int runService(int argc, char** argv) {
    try {
        vantorel::VantorelService service;
        return service.run(argc, argv);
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
    const int code = runService(argc, argv);
    // The service has stopped and saved everything. A plug-in library that faulted was never unloaded, and
    // the ordinary end of the process would still run its destructors (the loader finalises every library
    // left loaded) inside the state the fault left, which may hang or crash the stop: end without them.
    if (vantorel::VstFaultedLibraries::any()) {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}
