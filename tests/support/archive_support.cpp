/*
 * Writes and reads ZIP archives wholly in memory with libzip, whose reference-counted sources
 * decide the order of the calls.
 */
#include "support/archive_support.h"

#include <zip.h>

namespace gridlark::test {

std::string zipArchive(const ArchiveEntries& entries) {
    zip_error_t error;
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    // zip_close drops the archive's reference to the buffer; this extra one keeps the finished
    // bytes readable until zip_source_free.
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    for (const auto& [name, data] : entries)
        zip_file_add(archive, name.c_str(), zip_source_buffer(archive, data.data(), data.size(), 0), ZIP_FL_ENC_UTF_8);
    // The entries' bytes are read only now, since the sources point into the caller's strings
    // without copying them.
    zip_close(archive);
    zip_source_open(buffer);
    zip_source_seek(buffer, 0, SEEK_END);
    // The position at the end is the archive's size.
    std::string bytes(std::size_t(zip_source_tell(buffer)), '\0');
    zip_source_seek(buffer, 0, SEEK_SET);
    zip_source_read(buffer, bytes.data(), bytes.size());
    zip_source_close(buffer);
    zip_source_free(buffer);
    return bytes;
}

std::map<std::string, std::string> unzip(const QByteArray& bytes) {
    std::map<std::string, std::string> entries;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.constData(), zip_uint64_t(bytes.size()), 0, &error);
    if (!source) return entries;
    // Once opened, the archive owns the source and zip_close frees it; only a failed open leaves
    // that to us.
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        zip_source_free(source);
        return entries;
    }
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        if (zip_stat_index(archive, zip_uint64_t(i), 0, &stat) != 0) continue;
        zip_file_t* file = zip_fopen_index(archive, zip_uint64_t(i), 0);
        if (!file) continue;
        std::string data(std::size_t(stat.size), '\0');
        zip_fread(file, data.data(), stat.size);
        zip_fclose(file);
        // Of two entries with one name, the later stays.
        entries[stat.name] = std::move(data);
    }
    zip_close(archive);
    return entries;
}

}  // namespace gridlark::test
