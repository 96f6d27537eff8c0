#pragma once
// ZIP archives in memory. Entry names are data, never paths: nothing is extracted to disk under
// a name taken from an archive.
#include <cstddef>
#include <memory>
#include <streambuf>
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
// An archive read one entry at a time, so that only the entry in hand is held unpacked. Opening
// refuses what is not a ZIP, holds more than `maxEntries` entries, or has an entry name that is
// absolute, climbs with "..", has a backslash or comes twice (400). Each read counts its bytes
// as they are unpacked, whatever the archive states of its sizes, with those of the reads before:
// past `maxBytes` 413, past the ratio 400. `bytes` must outlive the reader.
class ZipReader {
public:
    ZipReader(const std::string& bytes, const ZipLimits& limits = {});
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // The entries' names, in the archive's order, folders left out.
    const std::vector<std::string>& names() const { return names_; }
    bool has(const std::string& name) const;
    // The bytes of an entry (400 when it cannot be read).
    std::string read(const std::string& name);
    // The size an entry states for itself, unpacked.
    std::size_t statedSize(const std::string& name);
    // An entry's bytes as they are unpacked, a piece at a time, under the same counts; reading
    // fails (400) when they are more or fewer than the entry states.
    std::unique_ptr<std::streambuf> stream(const std::string& name);

private:
    class EntryBuffer;
    long long indexOf(const std::string& name) const;
    // Counts unpacked bytes against the limits.
    void count(std::size_t bytes);
    struct Archive;
    Archive* archive_;
    std::vector<std::string> names_;
    std::vector<long long> indexes_;
    std::size_t allowed_ = 0;
    std::size_t maxBytes_ = 0;
    std::size_t total_ = 0;
};

// Every entry of an archive at once, with ZipReader's checks and limits.
std::vector<ZipEntry> readZip(const std::string& bytes, const ZipLimits& limits = {});

}  // namespace gridlark::server
