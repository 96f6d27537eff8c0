/*
 * Packs named byte strings into a ZIP archive in memory and unpacks archives under limits on entry
 * count and size, using libzip. A reader checks the number and names of the entries when it opens,
 * but counts bytes only while they are unpacked. That running total is shared by whole reads and
 * streams, so reading an entry twice counts it twice. Refused archives go through fail, and the
 * code after each such call relies on it not returning. The reader neither copies the archive's
 * bytes nor owns them, so they must outlive it, and a stream must not outlive its reader.
 */
#include "archive.h"

#include "service.h"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <set>

namespace gridlark::server {

namespace {

// Checks one path part at a time, so "a/../b" is refused while "a..b" passes.
bool safeName(const std::string& name) {
    if (name.empty() || name.size() > 255 || name.front() == '/' || name.find('\\') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return false;
    std::size_t start = 0;
    // The bound includes size() for a name that ends in a slash: its last part is empty, and
    // substr still accepts that position.
    while (start <= name.size()) {
        const auto end = name.find('/', start);
        const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "..") return false;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return true;
}

}  // namespace

std::string writeZip(const std::vector<ZipEntry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!buffer) throw std::runtime_error("zip buffer");
    // Closing the archive gives up one reference to the buffer. This extra one keeps the buffer
    // alive, so the finished bytes can be read afterwards.
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (!archive) {
        zip_source_free(buffer);
        throw std::runtime_error("zip open");
    }
    for (const auto& entry : entries) {
        // The source only points at the entry's data, which is not read until zip_close, so the
        // entries must stay unchanged until then.
        zip_source_t* data = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
        // A successful add hands the source to the archive; after a failed one it still has to be
        // freed here. With the overwrite flag, a later entry replaces an earlier one of the same
        // name.
        if (!data || zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
            if (data) zip_source_free(data);
            zip_discard(archive);
            zip_source_free(buffer);
            throw std::runtime_error("zip add");
        }
    }
    // The archive is written only at this point. If that fails, the handle stays open and has to
    // be discarded.
    if (zip_close(archive) < 0) {
        zip_discard(archive);
        zip_source_free(buffer);
        throw std::runtime_error("zip close");
    }
    std::string bytes;
    if (zip_source_open(buffer) == 0) {
        // The size is the position at the end; without the seek back, the read would start there
        // and get nothing.
        zip_source_seek(buffer, 0, SEEK_END);
        const auto size = zip_source_tell(buffer);
        zip_source_seek(buffer, 0, SEEK_SET);
        if (size > 0) {
            bytes.resize(std::size_t(size));
            zip_source_read(buffer, bytes.data(), zip_uint64_t(size));
        }
        zip_source_close(buffer);
    }
    zip_source_free(buffer);
    return bytes;
}

struct ZipReader::Archive {
    zip_t* zip = nullptr;
};

ZipReader::ZipReader(const std::string& bytes, const ZipLimits& limits) : archive_(new Archive) {
    // The destructor does not run when a constructor throws, so this guard and the one for the
    // open archive clean up until everything has been checked.
    std::unique_ptr<Archive> owner(archive_);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) fail(400, "not a ZIP archive");
    archive_->zip = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!archive_->zip) {
        zip_source_free(source);
        fail(400, "not a ZIP archive");
    }
    std::unique_ptr<zip_t, void (*)(zip_t*)> opened(archive_->zip, [](zip_t* a) { zip_discard(a); });
    const auto count = zip_get_num_entries(archive_->zip, 0);
    if (count < 0 || std::size_t(count) > limits.maxEntries) fail(400, "the archive holds too many entries");
    maxBytes_ = limits.maxBytes;
    // The unpacked size may grow with the upload, but not below the floor or above the maximum.
    // With a floor of 1000, a ratio of 10 and a maximum of 5000, 50 bytes allow 1000, 200 bytes
    // allow 2000 and 900 bytes allow 5000.
    allowed_ = std::min(limits.maxBytes, std::max(limits.ratioFloor, bytes.size() * limits.maxRatio));
    std::set<std::string> seen;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        if (zip_stat_index(archive_->zip, zip_uint64_t(i), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME))
            fail(400, "unreadable archive entry");
        std::string name = stat.name;
        // Folders count towards the entry limit but get no name in the list, so they cannot be
        // read.
        if (!name.empty() && name.back() == '/') continue;  // folders
        if (!safeName(name)) fail(400, "the archive has an entry name that is not allowed");
        if (!seen.insert(name).second) fail(400, "the archive holds two entries of one name");
        names_.push_back(std::move(name));
        // Runs parallel to names_. Skipped folders shift the positions: with "a/" at 0 and "a/b"
        // at 1, the first name has index 1.
        indexes_.push_back(i);
    }
    // From here on the destructor owns both, so the guards must let go or they would be freed
    // twice.
    opened.release();
    owner.release();
}

ZipReader::~ZipReader() {
    zip_discard(archive_->zip);
    delete archive_;
}

bool ZipReader::has(const std::string& name) const {
    return std::find(names_.begin(), names_.end(), name) != names_.end();
}

long long ZipReader::indexOf(const std::string& name) const {
    const auto at = std::find(names_.begin(), names_.end(), name);
    if (at == names_.end()) fail(400, "the archive lacks " + name);
    return indexes_[std::size_t(at - names_.begin())];
}

void ZipReader::count(std::size_t bytes) {
    total_ += bytes;
    // Tested first because allowed_ is never above maxBytes_: otherwise a total beyond both would
    // be answered with 400 instead of 413. A total equal to a limit passes.
    if (total_ > maxBytes_) fail(413, "the archive is too large once unpacked");
    if (total_ > allowed_) fail(400, "the archive unpacks to far more than its own size");
}

std::size_t ZipReader::statedSize(const std::string& name) {
    zip_stat_t stat;
    if (zip_stat_index(archive_->zip, zip_uint64_t(indexOf(name)), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
        fail(400, "unreadable archive entry");
    return std::size_t(stat.size);
}

std::string ZipReader::read(const std::string& name) {
    const auto index = zip_uint64_t(indexOf(name));
    zip_stat_t stat;
    // A missing size is no error here, unlike in stream, because it only serves as a hint for the
    // allocation.
    const bool sized = zip_stat_index(archive_->zip, index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE);
    zip_file_t* file = zip_fopen_index(archive_->zip, index, 0);
    if (!file) fail(400, "unreadable archive entry");
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> open(file, zip_fclose);
    std::string data;
    // The stated size only sizes the first allocation, never beyond what is still allowed.
    if (sized) data.reserve(std::size_t(std::min<zip_uint64_t>(stat.size, allowed_ - total_)));
    char chunk[65536];
    while (true) {
        const auto read = zip_fread(file, chunk, sizeof chunk);
        if (read < 0) fail(400, "unreadable archive entry");
        if (read == 0) break;
        // Counted before it is appended, so a piece that goes over the limit is not added to the
        // data.
        count(std::size_t(read));
        data.append(chunk, std::size_t(read));
    }
    return data;
}

// An entry read as a stream: one piece unpacked at a time into a buffer of its own.
class ZipReader::EntryBuffer final : public std::streambuf {
public:
    EntryBuffer(ZipReader& reader, zip_file_t* file, std::size_t stated)
        : reader_(reader), file_(file, zip_fclose), stated_(stated) {}

protected:
    // Called when the piece in the buffer is used up. With a stated size of 10, an entry that
    // yields 12 bytes is refused as soon as they arrive, and one that ends after 8 is refused at
    // its end.
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        const auto read = zip_fread(file_.get(), piece_, sizeof piece_);
        if (read < 0) fail(400, "unreadable archive entry");
        seen_ += std::size_t(read);
        // A size stated wrongly would have the reading of the entry judged by the wrong length.
        if (seen_ > stated_ || (read == 0 && seen_ != stated_)) fail(400, "unreadable archive entry");
        if (read == 0) return traits_type::eof();
        reader_.count(std::size_t(read));
        setg(piece_, piece_, piece_ + read);
        return traits_type::to_int_type(*gptr());
    }

private:
    ZipReader& reader_;
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file_;
    const std::size_t stated_;
    std::size_t seen_ = 0;
    char piece_[65536];
};

std::unique_ptr<std::streambuf> ZipReader::stream(const std::string& name) {
    // Takes the size before opening the entry, since the buffer compares every piece with it.
    const std::size_t stated = statedSize(name);
    zip_file_t* file = zip_fopen_index(archive_->zip, zip_uint64_t(indexOf(name)), 0);
    if (!file) fail(400, "unreadable archive entry");
    return std::make_unique<EntryBuffer>(*this, file, stated);
}

// Holds all entries in memory at once, in archive order; the size limits apply to their sum.
std::vector<ZipEntry> readZip(const std::string& bytes, const ZipLimits& limits) {
    ZipReader reader(bytes, limits);
    std::vector<ZipEntry> entries;
    for (const auto& name : reader.names()) {
        std::string data = reader.read(name);
        entries.push_back({name, std::move(data)});
    }
    return entries;
}

}  // namespace gridlark::server
