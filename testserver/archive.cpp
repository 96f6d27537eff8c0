#include "archive.h"

#include "service.h"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <set>

namespace gridlark::server {

namespace {

bool safeName(const std::string& name) {
    if (name.empty() || name.size() > 255 || name.front() == '/' || name.find('\\') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return false;
    std::size_t start = 0;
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
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (!archive) {
        zip_source_free(buffer);
        throw std::runtime_error("zip open");
    }
    for (const auto& entry : entries) {
        zip_source_t* data = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
        if (!data || zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
            if (data) zip_source_free(data);
            zip_discard(archive);
            zip_source_free(buffer);
            throw std::runtime_error("zip add");
        }
    }
    if (zip_close(archive) < 0) {
        zip_discard(archive);
        zip_source_free(buffer);
        throw std::runtime_error("zip close");
    }
    std::string bytes;
    if (zip_source_open(buffer) == 0) {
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

std::vector<ZipEntry> readZip(const std::string& bytes, const ZipLimits& limits) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) fail(400, "not a ZIP archive");
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!archive) {
        zip_source_free(source);
        fail(400, "not a ZIP archive");
    }
    std::unique_ptr<zip_t, void (*)(zip_t*)> owner(archive, [](zip_t* a) { zip_discard(a); });
    const auto count = zip_get_num_entries(archive, 0);
    if (count < 0 || std::size_t(count) > limits.maxEntries) fail(400, "the archive holds too many entries");
    const std::size_t byRatio = std::max(limits.ratioFloor, bytes.size() * limits.maxRatio);
    const std::size_t allowed = std::min(limits.maxBytes, byRatio);
    std::vector<ZipEntry> entries;
    std::set<std::string> names;
    std::size_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        if (zip_stat_index(archive, zip_uint64_t(i), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME))
            fail(400, "unreadable archive entry");
        const std::string name = stat.name;
        if (!name.empty() && name.back() == '/') continue;  // folders
        if (!safeName(name)) fail(400, "the archive has an entry name that is not allowed");
        if (!names.insert(name).second) fail(400, "the archive holds two entries of one name");
        zip_file_t* file = zip_fopen_index(archive, zip_uint64_t(i), 0);
        if (!file) fail(400, "unreadable archive entry");
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> open(file, zip_fclose);
        std::string data;
        // The stated size only sizes the first allocation, never beyond what is still allowed.
        if (stat.valid & ZIP_STAT_SIZE) data.reserve(std::size_t(std::min<zip_uint64_t>(stat.size, allowed - total)));
        char chunk[65536];
        while (true) {
            const auto read = zip_fread(file, chunk, sizeof chunk);
            if (read < 0) fail(400, "unreadable archive entry");
            if (read == 0) break;
            total += std::size_t(read);
            if (total > limits.maxBytes) fail(413, "the archive is too large once unpacked");
            if (total > allowed) fail(400, "the archive unpacks to far more than its own size");
            data.append(chunk, std::size_t(read));
        }
        entries.push_back({name, std::move(data)});
    }
    return entries;
}

}  // namespace gridlark::server
