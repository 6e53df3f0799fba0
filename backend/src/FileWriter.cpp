#include "FileWriter.h"

namespace vantorel {

FileWriter::FileWriter() = default;
FileWriter::~FileWriter() = default;

} // namespace vantorel
