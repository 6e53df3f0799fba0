#include "service/VantorelService.h"

#include <Poco/Exception.h>

#include <iostream>

int main(int argc, char** argv) {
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
