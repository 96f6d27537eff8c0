// Media of a spreadsheet: files on disk named by their id, with a small image beside pictures.
#include "service.h"

#include <httplib.h>

#include <unordered_set>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace gridlark::server {

namespace {

constexpr int kThumbnailSize = 256;
// Pictures whose decoded size would be unreasonable get no small image.
constexpr qint64 kThumbnailSourcePixels = 100'000'000;
// Media found to be no picture when their small image was asked for, remembered so that asking
// again costs nothing; forgotten past this many.
constexpr std::size_t kUndrawableKept = 10000;

// The file is on disk, whole, before the media's row can commit: written under a temporary name,
// flushed, renamed, and the folder flushed so that the new name lasts too.
void writeFileAtomically(const std::filesystem::path& path, const std::string& bytes) {
    const auto temporary = std::filesystem::path(path.string() + ".part");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("media could not be written");
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += std::size_t(n);
    }
    const bool flushed = written == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!flushed) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw std::runtime_error("media could not be written");
    }
    std::filesystem::rename(temporary, path);
    const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A scaled copy of a picture, or nothing when the bytes are not an image Qt reads.
std::optional<std::string> thumbnailOf(const std::string& bytes) {
    QByteArray data = QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (size.isValid() && qint64(size.width()) * size.height() > kThumbnailSourcePixels) return std::nullopt;
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    if (image.width() > kThumbnailSize || image.height() > kThumbnailSize)
        image = image.scaled(kThumbnailSize, kThumbnailSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QByteArray out;
    QBuffer sink(&out);
    sink.open(QIODevice::WriteOnly);
    if (!image.save(&sink, image.hasAlphaChannel() ? "PNG" : "JPEG")) return std::nullopt;
    return out.toStdString();
}

// Whether the bytes look like a picture a small image can be drawn of, from their header alone.
bool looksDrawable(const std::string& bytes) {
    QByteArray data = QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    if (!reader.canRead()) return false;
    const QSize size = reader.size();
    return !size.isValid() || qint64(size.width()) * size.height() <= kThumbnailSourcePixels;
}

}  // namespace

std::optional<std::string> Service::mediaThumbnail(const std::string& bytes, const std::string& account) {
    // A picture of a few hundred kilobytes can unpack to a hundred megabytes and take a second to
    // draw small: never inside a turn, where every other call would wait for it, and only a few at
    // once, so that memory stays bounded however many are sent. Each picture takes its turn in
    // line: an archive of thousands lets every other upload's picture in between its own.
    if (!thumbnailing_->take(std::chrono::seconds(30), account))
        throw HttpError{503, R"({"message":"busy, try again"})", 5};
    const TurnHeld held(*thumbnailing_);
    return thumbnailOf(bytes);
}

Service::ImportThumbnails Service::startImportThumbnails(std::int64_t account) {
    ImportThumbnails import{std::chrono::steady_clock::now(), "#" + std::to_string(account), nullptr};
    std::lock_guard guard(thumbnailsLock_);
    if (!importsDrawing_.insert(account).second) return import;
    import.until += options_.importThumbnailTime;
    auto done = [this, account](void*) {
        std::lock_guard guard(thumbnailsLock_);
        importsDrawing_.erase(account);
    };
    import.drawing = std::shared_ptr<void>(nullptr, std::move(done));
    return import;
}

Service::ImportedThumbnail Service::importThumbnail(ImportThumbnails& import, const std::string& bytes) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(import.until - std::chrono::steady_clock::now());
    // Waiting for a turn counts against the import's time as drawing does.
    if (left.count() > 0 &&
        thumbnailing_->take(std::min<std::chrono::milliseconds>(left, std::chrono::seconds(30)), import.account)) {
        const TurnHeld held(*thumbnailing_);
        return {thumbnailOf(bytes), false};
    }
    return {std::nullopt, looksDrawable(bytes)};
}

std::int64_t Service::storeMedia(StorageTx& tx, std::int64_t spreadsheetId, const std::string& bytes) {
    return storeMedia(tx, spreadsheetId, bytes, mediaThumbnail(bytes));
}

std::int64_t Service::storeMedia(StorageTx& tx, std::int64_t spreadsheetId, const std::string& bytes,
                                 const std::optional<std::string>& thumbnail, bool drawLater) {
    const auto id =
        tx.addMedia(spreadsheetId, std::int64_t(bytes.size()), nowMicros(), thumbnail.has_value() || drawLater);
    {
        // An id handed out again may name a media that proved no picture.
        std::lock_guard guard(thumbnailsLock_);
        undrawable_.erase(id);
    }
    FilesOfWrite::made(mediaPath(id, false));
    writeFileAtomically(mediaPath(id, false), bytes);
    // An id can be handed out again after a write that did not commit (SQLite takes the highest
    // id left plus one), whose files may still be there: a small image of that write must never
    // stand for this media's, nor one left for later be taken as drawn.
    if (thumbnail) {
        FilesOfWrite::made(mediaPath(id, true));
        writeFileAtomically(mediaPath(id, true), *thumbnail);
    } else {
        std::error_code absent;
        std::filesystem::remove(mediaPath(id, true), absent);
    }
    return id;
}

std::optional<std::string> Service::drawLeftThumbnail(std::int64_t spreadsheetId, std::int64_t mediaId,
                                                      const std::string& uploadedAt, const std::string& account) {
    {
        std::lock_guard guard(thumbnailsLock_);
        if (undrawable_.count(mediaId)) return std::nullopt;
    }
    const auto picture = readFile(mediaPath(mediaId, false));
    if (!picture) return std::nullopt;
    auto thumbnail = mediaThumbnail(*picture, account);
    std::lock_guard guard(lock());
    // Removed, or its id given to another media, while it was drawn: nothing is written for it.
    const auto media = storage().direct()->media(spreadsheetId, mediaId);
    if (!media || isoTime(media->uploadedAt) != uploadedAt) return thumbnail;
    if (!thumbnail) {
        std::lock_guard undrawable(thumbnailsLock_);
        if (undrawable_.size() >= kUndrawableKept) undrawable_.clear();
        undrawable_.insert(mediaId);
        return std::nullopt;
    }
    // Two first requests at once both draw it; each file written whole, the last one stays.
    writeFileAtomically(mediaPath(mediaId, true), *thumbnail);
    return thumbnail;
}

void Service::removeStrayMediaFiles() {
    std::unordered_set<std::int64_t> kept;
    for (const auto id : storage().direct()->allMedia()) kept.insert(id);
    std::error_code ignored;
    std::size_t removed = 0;
    // Another process's write may be in flight: its file written, its row not yet committed.
    const auto oldest = std::filesystem::file_time_type::clock::now() - options().strayFileAge;
    std::vector<std::filesystem::path> stray;
    for (const auto& entry : std::filesystem::directory_iterator(mediaDir(), ignored)) {
        // "<id>" and "<id>.thumb" of a media that has its row; anything else is left of a write
        // that never committed, once older than any write in flight.
        std::string name = entry.path().filename().string();
        if (name.size() > 6 && name.compare(name.size() - 6, 6, ".thumb") == 0) name.resize(name.size() - 6);
        if (entry.is_regular_file(ignored) && isDigits(name) && kept.count(std::stoll(name))) continue;
        std::error_code unread;
        const auto at = entry.last_write_time(unread);
        if (!unread && at < oldest) stray.push_back(entry.path());
    }
    for (const auto& path : stray)
        if (std::filesystem::remove_all(path, ignored) > 0) ++removed;
    if (removed > 0) logLine("removed " + std::to_string(removed) + " media files of writes that never committed");
}

void Service::addMediaRoutes() {
    auto mediaJson = [](StorageTx& tx, std::int64_t spreadsheetId, std::int64_t mediaId) {
        const auto media = tx.media(spreadsheetId, mediaId);
        if (!media) fail(404, "media not found");
        return ojson{{"id", media->id},
                     {"fileSize", media->fileSize},
                     {"spreadsheetId", spreadsheetId},
                     {"uploadedAt", isoTime(media->uploadedAt)},
                     {"thumbnail", media->thumbnail}};
    };

    // Checked, the small image drawn outside any turn, then checked again and stored.
    route(
        "POST", R"(media/spreadsheet/(\d+))", Auth::User,
        [this, mediaJson](Call& c) {
            const auto id = c.id(1);
            {
                std::lock_guard guard(lock());
                require(*storage().direct(), id, c.me(), Access::Edit);
            }
            if (!c.req.is_multipart_form_data() || !c.req.has_file("file"))
                fail(400, "a multipart part named file is required");
            // The part as the request holds it: the library's own getter answers a copy.
            const std::string& content = c.req.files.find("file")->second.content;
            if (content.empty()) fail(400, "the file is empty");
            const auto thumbnail = mediaThumbnail(content);
            std::lock_guard guard(lock());
            require(*storage().direct(), id, c.me(), Access::Edit);
            const auto tx = storage().write();
            FilesOfWrite files;
            const auto mediaId = storeMedia(*tx, id, content, thumbnail);
            tx->commit();
            files.kept();
            c.send(201, mediaJson(*storage().direct(), id, mediaId));
        },
        Locking::Handler);

    route("GET", R"(media/spreadsheet/(\d+)/media/(\d+))", Auth::User, [this, mediaJson](Call& c) {
        const auto id = c.id(1), mediaId = c.id(2);
        const auto tx = storage().direct();
        require(*tx, id, c.me(), Access::Public);
        c.send(200, mediaJson(*tx, id, mediaId));
    });

    // Unlocked: a small image an import left for later is drawn here, outside any turn.
    route(
        "GET", R"(media/spreadsheet/(\d+)/media/(\d+)/download)", Auth::User,
        [this, mediaJson](Call& c) {
            const auto id = c.id(1), mediaId = c.id(2);
            const auto format = c.param("format");
            std::string uploadedAt;
            {
                std::lock_guard guard(lock());
                const auto tx = storage().direct();
                require(*tx, id, c.me(), Access::Public);
                const ojson media = mediaJson(*tx, id, mediaId);
                if (format && *format == "thumbnail" && !media.at("thumbnail").get<bool>())
                    fail(404, "no small image for this media");
                uploadedAt = media.at("uploadedAt").get<std::string>();
            }
            if (format && *format != "thumbnail") fail(400, "format is thumbnail or absent");
            auto bytes = readFile(mediaPath(mediaId, format.has_value()));
            if (!bytes && format) bytes = drawLeftThumbnail(id, mediaId, uploadedAt, "#" + std::to_string(c.me().id));
            if (!bytes) fail(404, format ? "no small image for this media" : "media file missing");
            c.sendBytes(200, std::move(*bytes), "application/octet-stream");
        },
        Locking::Handler);
}

}  // namespace gridlark::server
