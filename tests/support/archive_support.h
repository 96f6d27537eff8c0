#pragma once
// ZIP archives in memory, for the tests that send or read them (data import and export, the local
// service's jobs).
#include <QByteArray>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace gridlark::test {

using ArchiveEntries = std::vector<std::pair<std::string, std::string>>;

// A deflated archive of the (name, bytes) entries, as any client writes one.
std::string zipArchive(const ArchiveEntries& entries);
inline QByteArray zipOf(const ArchiveEntries& entries) { return QByteArray::fromStdString(zipArchive(entries)); }
// Entry name -> bytes; empty when the bytes are not a readable archive.
std::map<std::string, std::string> unzip(const QByteArray& bytes);

}  // namespace gridlark::test
