#pragma once
// ZIP archives in memory. Entry names are data, never paths: nothing is extracted to disk under
// a name taken from an archive.
#include <cstddef>
#include <string>
#include <vector>

namespace gridlark::server {

struct ZipEntry {
    std::string name;
    std::string data;
};

std::string writeZip(const std::vector<ZipEntry>& entries);
// Refuses (400) what is not a ZIP, holds more than `maxEntries` entries or more than `maxBytes`
// once unpacked, or has an entry name that is absolute, climbs with "..", or has a backslash.
std::vector<ZipEntry> readZip(const std::string& bytes, std::size_t maxEntries, std::size_t maxBytes);

}  // namespace gridlark::server
