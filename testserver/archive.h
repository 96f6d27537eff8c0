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

struct ZipLimits {
    std::size_t maxEntries = 20000;
    std::size_t maxBytes = 512u << 20;  // unpacked, all entries together
    // Unpacked bytes allowed per byte of archive, past the first `ratioFloor` bytes: ordinary data
    // packs a few times smaller, an archive built to fill memory thousands of times.
    std::size_t maxRatio = 100;
    std::size_t ratioFloor = 8u << 20;
};
// Refuses what is not a ZIP, holds more than `maxEntries` entries, has an entry name that is
// absolute, climbs with "..", has a backslash or comes twice (400), or unpacks to more than the
// limits allow (413 past `maxBytes`, 400 past the ratio). The bytes are counted as they are
// unpacked, whatever the archive states of its sizes.
std::vector<ZipEntry> readZip(const std::string& bytes, const ZipLimits& limits = {});

}  // namespace gridlark::server
