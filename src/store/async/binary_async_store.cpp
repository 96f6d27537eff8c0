// The media loop of an open spreadsheet and the read path of media bytes (memory, local folder,
// service). A file's bytes are saved completely before its entry is written, and the state file
// is replaced whole, so a crash leaves either the old or the new state.
#include "store/async/binary_async_store.h"

#include "platform/json.h"
#include "store/async/store_seams.h"
#include "store/back/back_store.h"
#include "errors/back_store_exceptions.h"
#include "store/files/file_update.h"
#include "store/files/local_names.h"
#include "model/sheet.h"
#include "utils/home_screen_notices.h"
#include "store/back/metrics.h"
#include "errors/app_exception.h"
#include "platform/logger.h"
#include "utils/user_error.h"

#include <QLocale>
#include <QRegularExpression>
#include <QTimeZone>
#include <algorithm>

namespace gridlark {

namespace {

// Text form of a sync date. It has no milliseconds and no time zone, so writer and reader must
// both take it as UTC, which formatDate and parseDate do.
const QString kDateFormat = QStringLiteral("MMMM d, yyyy h:mm:ss AP");
const QString kThumbnail = QStringLiteral("thumbnail");
// Five minutes; getMediaRaw drops whole-file bytes once they are older than this.
constexpr qint64 kMediaCacheLifeMs = 300'000;
// Trimming starts only when more than this many entries hold bytes, so the cache can reach 51
// before the next insertion cuts it down.
constexpr qsizetype kMediaCacheFiles = 50;

QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

// Being noreturn lets callers use the iterator right after the check without a return of their
// own.
[[noreturn]] void typeError(const char* key, const char* expected) {
    throw JsonTypeError(std::string("FileSyncInfos.") + key + ": " + expected + " expected");
}

// Separates an absent member, which is an error, from an explicit null, which means no value. This
// matches toJson, which writes each key even when it has nothing to store.
std::optional<qint64> optionalInt(const Json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end()) typeError(key, "a member");
    if (it->is_null()) return std::nullopt;
    if (!it->is_number_integer()) typeError(key, "an integer or null");
    return it->get<qint64>();
}

}  // namespace

// ---- state records -----------------------------------------------------------------------------

FileSyncInfos::FileSyncInfos(QDateTime dt, std::optional<int> httpCode, std::optional<QString> errorMessage,
                             bool ignored, std::optional<qint64> size)
    : dt(parseDate(formatDate(dt))),
      httpCode(httpCode),
      errorMessage(std::move(errorMessage)),
      ignored(ignored),
      size(size) {}

// Converts to UTC first, because the text itself cannot say which zone it is in. The C locale
// keeps the month names and AM/PM independent of the user's language, so a state file stays
// readable after a language change.
QString FileSyncInfos::formatDate(const QDateTime& dt) { return QLocale::c().toString(dt.toUTC(), kDateFormat); }

// Inverse of formatDate down to the second. The constructor passes its date through both, so a
// record in memory equals the one read back from disk: 10:15:30.750 becomes 10:15:30 at once, not
// only after a reload.
QDateTime FileSyncInfos::parseDate(const QString& text) {
    QDateTime dt = QLocale::c().toDateTime(text, kDateFormat);
    // The text is parsed as local time, so the zone is replaced while the clock digits stay.
    // Converting to UTC here instead would shift the date by the local offset.
    if (dt.isValid()) dt.setTimeZone(QTimeZone::utc());
    return dt;
}

Json FileSyncInfos::toJson() const {
    Json json = Json::object();
    json["dt"] = formatDate(dt).toStdString();
    json["httpCode"] = httpCode ? Json(*httpCode) : Json(nullptr);
    json["errorMessage"] = errorMessage ? Json(errorMessage->toStdString()) : Json(nullptr);
    json["ignored"] = ignored;
    json["size"] = size ? Json(*size) : Json(nullptr);
    return json;
}

// Strict reader: a missing key or a wrong type throws instead of falling back to a default. One
// bad record therefore fails the decoding of the whole state.
FileSyncInfos FileSyncInfos::fromJson(const Json& json) {
    if (!json.is_object()) throw JsonTypeError("FileSyncInfos: an object expected");
    FileSyncInfos infos;
    auto dt = json.find("dt");
    if (dt == json.end() || !dt->is_string()) typeError("dt", "a string");
    infos.dt = parseDate(QString::fromStdString(dt->get<std::string>()));
    if (!infos.dt.isValid()) typeError("dt", "a date");
    if (auto code = optionalInt(json, "httpCode")) infos.httpCode = int(*code);
    auto message = json.find("errorMessage");
    if (message == json.end() || !(message->is_null() || message->is_string()))
        typeError("errorMessage", "a string or null");
    if (message->is_string()) infos.errorMessage = QString::fromStdString(message->get<std::string>());
    auto ignored = json.find("ignored");
    if (ignored == json.end() || !ignored->is_boolean()) typeError("ignored", "a boolean");
    infos.ignored = ignored->get<bool>();
    infos.size = optionalInt(json, "size");
    return infos;
}

QByteArray FilesSyncInfos::toJsonBytes() const {
    Json files = Json::object();
    for (const auto& [reference, infos] : this->files) files[reference.toStdString()] = infos.toJson();
    Json outer = Json::object();
    // The map of files is stored as a string that itself contains JSON, not as a nested object.
    // fromJsonBytes parses twice for this reason, and both sides must change together.
    outer["files"] = toJsonText(files);
    return gridlark::toJsonBytes(outer);
}

FilesSyncInfos FilesSyncInfos::fromJsonBytes(const QByteArray& bytes) {
    const Json outer = parseJson(bytes);
    if (!outer.is_object()) throw JsonTypeError("FilesSyncInfos: an object expected");
    auto files = outer.find("files");
    if (files == outer.end() || !files->is_string()) throw JsonTypeError("FilesSyncInfos.files: a string expected");
    const Json inner = parseJson(std::string_view(files->get_ref<const std::string&>()));
    if (!inner.is_object()) throw JsonTypeError("FilesSyncInfos.files: an object expected");
    FilesSyncInfos state;
    for (auto it = inner.begin(); it != inner.end(); ++it) {
        state.files.insert_or_assign(QString::fromStdString(it.key()), FileSyncInfos::fromJson(it.value()));
    }
    return state;
}

// ---- the store ---------------------------------------------------------------------------------

BinaryAsyncStore::BinaryAsyncStore(std::shared_ptr<BackStore> service, std::shared_ptr<AbstractFilesStore> files)
    : service_(std::move(service)), files_(std::move(files)) {}

// Gives the id only when it passes the digits check, because callers append it to a prefix to form
// a local file name. An id such as "12a" gives nullopt, and then no local file is read or written
// for that reference.
std::optional<QString> BinaryAsyncStore::mediaIdOf(const QString& reference) {
    std::optional<QString> id = BackStore::getIdFromUrl(reference);
    static const QRegularExpression kDigits(QStringLiteral("^[0-9]+$"));
    if (!id || !kDigits.match(*id).hasMatch()) return std::nullopt;
    return id;
}

// A store built without a service counts as offline. The methods below rely on this check before
// they dereference service_.
bool BinaryAsyncStore::serviceAvailable() const { return service_ && service_->isAvailable(); }

// The loop is launched once: started_ stays set after stop(), so a later start() launches nothing.
// neighbours_ must be set before the call, as the loop takes its owner from there.
void BinaryAsyncStore::start() {
    Logger::debug(QStringLiteral("BinaryAsyncStore start "));
    if (started_) return;
    started_ = true;
    spawn(runLoop(neighbours_->owner(), this));
}

// Only sets a flag. The loop reads it before a cycle and synchronize reads it between files, so a
// download in progress still runs to its end.
void BinaryAsyncStore::stop() {
    Logger::debug(QStringLiteral("BinaryAsyncStore stop "));
    running_ = false;
}

// Forgets the state held in memory but deletes nothing on disk; the next readFileState loads the
// state file again.
Task<void> BinaryAsyncStore::clear() {
    state_.reset();
    hasErrors_ = false;
    co_return;
}

// `self` lives as long as `owner`, which is held around every use of it.
Task<void> BinaryAsyncStore::runLoop(std::weak_ptr<void> weak, BinaryAsyncStore* self) {
    co_await sleepFor(std::chrono::milliseconds(0));
    while (true) {
        {
            // The strong reference lasts for one cycle and is released before the wait. Held
            // through the wait, it would keep a closed owner alive until the next cycle.
            auto owner = weak.lock();
            if (!owner || !self->running_ || !self->neighbours_->open()) co_return;
            co_await self->cycle();
        }
        Metrics& metrics = Metrics::_instance();
        // Waits in steps of one second so that the countdown can be shown and a vanished owner is
        // noticed within about a second. The duration is read again at each step, so a change
        // applies to the wait already under way. With 10 the countdown goes from 10 to 1.
        for (int i = 0; i < metrics.syncDuration; ++i) {
            {
                auto owner = weak.lock();
                if (!owner) co_return;
                self->secondsToNext_ = metrics.syncDuration - i;
            }
            co_await sleepFor(std::chrono::seconds(1));
        }
    }
}

// One pass of the loop. A failure of the synchronization is caught and kept, so the loop survives
// it and tries again after the usual wait.
Task<void> BinaryAsyncStore::cycle() {
    cycleRunning_ = true;
    std::exception_ptr failure;
    try {
        if (store_seams::loopsTalkToService() && !neighbours_->refusedRecordHeld()) {
            Logger::debug(QStringLiteral("BinaryAsyncStore thread backstore ") + boolText(serviceAvailable()));
            if (serviceAvailable()) co_await synchronize();
        }
        // Runs even when the service part was skipped, but not when synchronize threw.
        co_await HomeScreenNotices::stateChanged();
    } catch (...) {
        failure = std::current_exception();
    }
    // A failure that leaves the service unavailable is dropped without a report, since being
    // offline is an expected condition here.
    if (failure && serviceAvailable()) {
        std::optional<QString> stack;
        try {
            // Rethrown only to find out its type, as an exception_ptr cannot be inspected
            // directly.
            std::rethrow_exception(failure);
        } catch (const AppException& e) {
            stack = e.stackTrace().toString();
        } catch (...) {
            // Not one of ours: it carries no stack of its own.
        }
        Logger::debug(QStringLiteral("BinaryAsyncStore  ") + errorText(failure), stack);
        neighbours_->saveError(failure);
    }
    secondsToNext_ = Metrics::_instance().syncDuration;
    // Reached after a caught failure too; otherwise readSyncFileStats would go on reporting a
    // cycle in progress.
    cycleRunning_ = false;
    lastRun_ = QDateTime::fromMSecsSinceEpoch(nowMs());
}

// Works in a fixed order: collect the references from the cells, check each one, drop state
// entries that no cell uses, then delete files that no remaining entry accounts for. The last step
// depends on the state having been pruned before it.
Task<void> BinaryAsyncStore::synchronize() {
    co_await neighbours_->refresh();
    QStringList references;
    if (auto metadatas = neighbours_->cachedMetadatas()) {
        for (const auto& [sheet, descriptor] : metadatas->descriptors) {
            QStringList columns;
            for (const auto& [code, column] : descriptor.columns) {
                if (column.synchronized) columns << code;
            }
            // Rows are loaded only for sheets that have at least one synchronized column.
            if (columns.isEmpty()) continue;
            const QList<RawRow> rows = co_await neighbours_->rows(sheet);
            for (const QString& column : columns) {
                for (const RawRow& row : rows) {
                    auto cell = row.find(column);
                    if (cell == row.end() || cell->second.isEmpty()) continue;
                    // These values are not sent to the service. A local name is resolved on
                    // reading instead, by getMediaRaw.
                    if (cell->second.startsWith(LocalNames::kLocalPrefix) ||
                        cell->second.startsWith(QStringLiteral("_REMOVE_"))) {
                        continue;
                    }
                    references << cell->second;
                }
            }
        }
    }
    // Counts cells, not distinct files: a reference used in two cells counts twice. Its second
    // check normally ends at once, because the first one left an entry without an error.
    Metrics::_instance().nbSyncFiles = int(references.size());
    for (const QString& reference : std::as_const(references)) {
        if (!running_) break;
        co_await checkFile(reference);
    }
    // After a stop the cleaning below is skipped, and nothing is removed in this cycle.
    if (!running_) co_return;

    FilesSyncInfos state = co_await readFileState();
    // Names are gathered first and removed afterwards, as each removeFileState reads and rewrites
    // the state on its own copy.
    QStringList obsolete;
    for (const auto& [reference, infos] : state.files) {
        if (!references.contains(reference)) obsolete << reference;
    }
    for (const QString& reference : obsolete) co_await removeFileState(reference);

    const FilesStats stats = co_await readSyncFileStats();
    // Files are matched by id, not by full reference. If two references carry the id 42, the files
    // for 42 stay until both entries are gone.
    QSet<QString> ids;
    for (const auto& [reference, infos] : stats.infos.files) {
        if (auto id = mediaIdOf(reference)) ids.insert(*id);
    }
    auto files = files_;
    for (const FileInfo& file : stats.syncFiles) {
        if (ids.contains(file.name.mid(LocalNames::kSyncPrefix.size()))) continue;
        Logger::debug(QStringLiteral("remove obsolete file ") + file.name);
        co_await files->removeFile(file.name);
    }
    for (const FileInfo& file : stats.thumbFiles) {
        if (ids.contains(file.name.mid(LocalNames::kThumbPrefix.size()))) continue;
        Logger::debug(QStringLiteral("remove obsolete thumbnail ") + file.name);
        co_await files->removeFile(file.name);
    }
}

// Decides from the saved entry whether to download. No entry means a first download, an entry
// without an error means the work is done, an error that is not ignored means another try, and an
// ignored entry is left alone until it is removed from the state.
Task<void> BinaryAsyncStore::checkFile(QString reference) {
    const FilesSyncInfos state = co_await readFileState();
    auto entry = state.files.find(reference);
    if (entry != state.files.end() && entry->second.ignored) co_return;
    if (!serviceAvailable()) co_return;
    if (entry != state.files.end() && !entry->second.hasError()) co_return;

    // The local copy keeps this service object alive across the awaits below, whatever happens to
    // service_ meanwhile.
    auto back = service_;
    std::exception_ptr failure;
    try {
        const std::optional<FileInfos> description = co_await back->getFileInfos(reference);
        // Without a description no entry is written, so the next cycle asks again.
        if (!description) co_return;
        FileSyncInfos infos(description->uploadedAt, std::nullopt, std::nullopt, false, description->fileSize);
        const std::optional<QString> id = mediaIdOf(reference);
        // A file of exactly the maximum size is still downloaded. A larger one is marked as
        // ignored, so later cycles do not ask for it again.
        if (description->fileSize > maxSizeInBytes) {
            infos.errorMessage = kMaxSizeMessage;
            infos.ignored = true;
        } else {
            const std::optional<QString> wholeFile;
            const std::optional<QByteArray> bytes = co_await back->readMedia(reference, wholeFile);
            if (!bytes || bytes->isEmpty()) {
                // Nothing to show offline: tried again at the next cycle.
                infos.errorMessage = kEmptyDownloadMessage;
            } else {
                if (id) {
                    const QString name = LocalNames::kSyncPrefix + *id;
                    co_await files_->saveFile(name, *bytes);
                }
                // Drops the older copy in memory, so that the next getMediaRaw picks up the file
                // just saved.
                mediaCache_.erase(reference);
                if (description->thumbnail) {
                    const std::optional<QString> thumbnailFormat = kThumbnail;
                    const std::optional<QByteArray> thumbnail = co_await back->readMedia(reference, thumbnailFormat);
                    // A missing or empty thumbnail is not an error: the entry is still written as
                    // successful, and getMedia falls back to other sources.
                    if (thumbnail && !thumbnail->isEmpty() && id) {
                        const QString name = LocalNames::kThumbPrefix + *id;
                        co_await files_->saveFile(name, *thumbnail);
                    }
                    thumbnailCache_.erase(reference);
                }
            }
        }
        co_await updateFileState(reference, infos);
        co_return;
    } catch (...) {
        // Kept for later because co_await is not allowed inside a catch handler, and recording the
        // failure needs one.
        failure = std::current_exception();
    }
    // If the service went away during the download, the failure is not recorded. The entry below
    // is marked as ignored, so recording it would turn a lost connection into a file that is no
    // longer tried.
    if (!serviceAvailable()) co_return;
    std::optional<int> status;
    try {
        std::rethrow_exception(failure);
    } catch (const BackStoreHttpException& e) {
        status = e.statusCode;
    } catch (...) {
        // A failure without a status (network, disk): the message below says what it was.
    }
    const QString message = UserError::getAndLogErrorMsg(failure);
    // The true marks the failure as ignored: checkFile will not retry this reference while the
    // entry exists, and updateErrors does not count it.
    const FileSyncInfos failed(QDateTime::fromMSecsSinceEpoch(nowMs()), status, message, true);
    co_await updateFileState(reference, failed);
}

// ---- state -------------------------------------------------------------------------------------

Task<FilesSyncInfos> BinaryAsyncStore::readFileState() {
    // Loads the state on first use and after each write or clear(). A missing or empty file gives
    // an empty state, and so does an unreadable one after logging; the references in use are then
    // downloaded again.
    if (!state_) {
        FilesSyncInfos state;
        const std::optional<QByteArray> bytes = co_await files_->loadFile(LocalNames::kInfos);
        if (bytes && !bytes->isEmpty()) {
            try {
                state = FilesSyncInfos::fromJsonBytes(*bytes);
            } catch (const std::exception& e) {
                Logger::error(QStringLiteral("File State cannot be decoded : ") + errorText(e));
                state = FilesSyncInfos();
            }
        }
        state_ = std::move(state);
    }
    // Callers get a copy, so their changes have no effect until writeState has saved them.
    co_return FilesSyncInfos(*state_);
}

Task<void> BinaryAsyncStore::writeState(FilesSyncInfos state) {
    const QByteArray bytes = state.toJsonBytes();
    // Saved before anything in memory changes. If this throws, hasErrors_ and the cached state
    // keep their previous values.
    co_await files_->saveFile(LocalNames::kInfos, bytes);
    updateErrors(state);
    // Dropped rather than replaced, so the next read decodes what is really on disk.
    state_.reset();
}

// Reads, changes and rewrites the whole state with awaits in between. Updates must follow one
// another: of two that overlap, the later write would lose the entry of the earlier one.
// synchronize respects this by awaiting each file in turn.
Task<void> BinaryAsyncStore::updateFileState(QString reference, FileSyncInfos infos) {
    FilesSyncInfos state = co_await readFileState();
    state.files.insert_or_assign(reference, infos);
    co_await writeState(std::move(state));
}

Task<void> BinaryAsyncStore::removeFileState(QString reference) {
    FilesSyncInfos state = co_await readFileState();
    state.files.erase(reference);
    co_await writeState(std::move(state));
}

// Ignored errors do not raise the flag. Of the entries checkFile writes, oversized files and
// failed requests are ignored, which leaves the empty download as the case that can raise it.
void BinaryAsyncStore::updateErrors(const FilesSyncInfos& state) {
    hasErrors_ = std::any_of(state.files.begin(), state.files.end(),
                             [](const auto& entry) { return entry.second.hasError() && !entry.second.ignored; });
}

Task<FilesStats> BinaryAsyncStore::readSyncFileStats() {
    FilesStats stats;
    auto files = files_;
    stats.syncFiles = co_await files->loadMultipleFiles(LocalNames::kSyncPrefix);
    stats.thumbFiles = co_await files->loadMultipleFiles(LocalNames::kThumbPrefix);
    stats.infos = co_await readFileState();
    // Tells whether a cycle is in progress, which is not the same as the running_ flag that stop()
    // clears. It is true when synchronize itself asks for these figures.
    stats.running = cycleRunning_;
    stats.secondsToNext = secondsToNext_;
    stats.lastRun = lastRun_;
    co_return stats;
}

// ---- reading media -----------------------------------------------------------------------------

Task<std::optional<QByteArray>> BinaryAsyncStore::getMedia(QString reference, bool externalContent,
                                                           std::optional<PictureFormat> format) {
    // Tries memory, then the local folder, then the service. When none of them has a thumbnail,
    // the whole file is returned in its place, so callers may receive the full picture.
    if (format == PictureFormat::thumbnail) {
        auto cached = thumbnailCache_.find(reference);
        // Thumbnails have no age limit here, unlike whole files; checkFile erases the entry after
        // fetching a newer one.
        if (cached != thumbnailCache_.end() && cached->second.bytes) co_return cached->second.bytes;
        if (auto id = mediaIdOf(reference)) {
            const QString name = LocalNames::kThumbPrefix + *id;
            std::optional<QByteArray> local = co_await files_->loadFile(name);
            if (local) {
                thumbnailCache_.insert_or_assign(reference, MediaCache{local, elapsedMs()});
                co_return local;
            }
        }
        if (serviceAvailable()) {
            std::optional<QByteArray> bytes;
            try {
                const std::optional<QString> thumbnailFormat = kThumbnail;
                bytes = co_await service_->readMedia(reference, thumbnailFormat);
                Logger::debug(QStringLiteral("Success on readmedia thumbnail ") + reference);
            } catch (const std::exception& e) {
                // Only logged: a failed thumbnail request must not prevent the fallback to the
                // whole file.
                Logger::debug(QStringLiteral("Error on readmedia thumbnail ") + reference + QStringLiteral(" = ") +
                              errorText(e));
            }
            if (bytes && !bytes->isEmpty()) {
                thumbnailCache_.insert_or_assign(reference, MediaCache{bytes, elapsedMs()});
                co_return bytes;
            }
        }
    }
    co_return co_await getMediaRaw(reference, externalContent);
}

Task<std::optional<QByteArray>> BinaryAsyncStore::getMediaRaw(QString reference, bool externalContent) {
    // On the clock that never goes back: one set back would keep bytes past their life and
    // evict the newest entries as the oldest.
    const qint64 now = elapsedMs();
    auto entry = mediaCache_.find(reference);
    // An entry aged exactly 300000 ms is still used. Expiry clears the bytes and keeps the key, so
    // an entry without bytes has to be treated as not cached.
    if (entry != mediaCache_.end() && now - entry->second.time > kMediaCacheLifeMs) {
        mediaCache_[reference].bytes.reset();
        entry = mediaCache_.find(reference);
    }
    if (entry == mediaCache_.end() || !entry->second.bytes) {
        std::optional<QByteArray> bytes;
        bool failed = false;
        QString source = reference;
        if (source.startsWith(LocalNames::kLocalPrefix)) {
            // Only a value accepted as a plain file name is read from the local folder under the
            // name found in the cell.
            if (LocalNames::isFileName(source)) bytes = co_await files_->loadFile(source);
            if (!bytes) {
                // A cell may still hold the local name after its upload. From here on the search
                // uses the uploaded reference, while the cache key stays the name the caller asked
                // for.
                if (std::optional<QString> uploaded = neighbours_->uploadedReference(source)) {
                    Logger::debug(QStringLiteral("File has been uploaded. Taking it from uploadedFilesUrls"));
                    source = *uploaded;
                }
            }
        }
        if (!bytes) {
            if (auto id = mediaIdOf(source)) {
                const QString name = LocalNames::kSyncPrefix + *id;
                bytes = co_await files_->loadFile(name);
            }
        }
        // The service comes last and only if the caller allows external content. Any id found in
        // the reference will do here, even one that mediaIdOf rejects and that therefore has no
        // local file.
        if (!bytes && serviceAvailable() && externalContent && BackStore::getIdFromUrl(source)) {
            try {
                const std::optional<QString> wholeFile;
                bytes = co_await service_->readMedia(source, wholeFile);
            } catch (const std::exception& e) {
                Logger::debug(QStringLiteral("Error on readmedia = ") + errorText(e));
                failed = true;
            }
        }
        // A failure is stored as an entry without bytes. It does not block later calls, which
        // search again because the bytes are missing.
        if (bytes || failed) {
            qsizetype holding = 0;
            for (const auto& [key, cached] : mediaCache_) {
                if (cached.bytes) ++holding;
            }
            if (holding > kMediaCacheFiles) {
                QList<qint64> times;
                for (const auto& [key, cached] : mediaCache_) {
                    if (cached.bytes) times << cached.time;
                }
                std::sort(times.begin(), times.end());
                // At least 51 times are present here, so index 25 exists. With 51 distinct times
                // it is the 26th oldest: the 25 older entries lose their bytes, 26 keep them, and
                // the new one makes 27. Entries with the same time as the limit are kept.
                const qint64 limit = times[25];
                for (auto it = mediaCache_.begin(); it != mediaCache_.end(); ++it) {
                    if (it->second.bytes && it->second.time < limit) it.value().bytes.reset();
                }
            }
            // The time was taken before the loading began, so a slow download uses up part of the
            // five minutes.
            mediaCache_.insert_or_assign(reference, MediaCache{bytes, now});
        }
    }
    // Looked up again because the earlier iterator dates from before the awaits and the insertion,
    // either of which may have changed the map.
    auto found = mediaCache_.find(reference);
    if (found == mediaCache_.end()) co_return std::nullopt;
    Logger::debug(QStringLiteral("get media cache = ") +
                  QString::number(found->second.bytes ? found->second.bytes->size() : 0));
    co_return found->second.bytes;
}

}  // namespace gridlark
