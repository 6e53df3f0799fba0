/*
 * Prints the service's name and version string on standard output, then exits with success.
 */
#include "Version.h"

#include <iostream>

int main() {
    std::cout << "Quillbrook Vantorel " << vantorel::kVersion << '\n';
    return 0;
}
