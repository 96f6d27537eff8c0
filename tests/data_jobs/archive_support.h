#pragma once
// ZIP archives in memory for the import and export tests.
#include <QByteArray>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace gridlark::test {

QByteArray zipOf(const std::vector<std::pair<std::string, std::string>>& entries);
// Entry name -> bytes; empty when the bytes are not a readable archive.
std::map<std::string, std::string> unzip(const QByteArray& bytes);

}  // namespace gridlark::test
