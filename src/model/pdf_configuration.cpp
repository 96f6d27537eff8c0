/*
 * Turns report configurations into JSON text and back, and strips from them whatever names a
 * removed sheet or column. Decoding and encoding both go through the level's own JSON pair, which
 * must agree on the defaults. A level is found by a path key whose edges are joined with "/", and
 * the static path helpers split that key to learn which sheets and columns the level depends on.
 * The removal methods drop levels whose path is broken and replace the others by adjusted copies,
 * since levels are shared and constant. pruneAll runs such a transform over the whole schema and
 * stores only real changes.
 */
#include "model/pdf_configuration.h"

#include "platform/json.h"
#include "model/sheet.h"

namespace gridlark {

namespace {

// The value must be a JSON string, as get throws on another kind; callers test is_string first.
QString qstr(const Json& value) { return QString::fromStdString(value.get<std::string>()); }
std::string sstr(const QString& value) { return value.toStdString(); }

// The pointer leads into `object`, so it holds only while that object lives unchanged.
const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// True unless the member is exactly the JSON value false.
bool trueUnlessFalse(const Json& object, const char* key) {
    // A member of another kind, such as 0 or "false" in quotes, still counts as true here.
    const Json* m = member(object, key);
    return !(m && m->is_boolean() && !m->get<bool>());
}

// True only for exactly the JSON value true.
bool trueOnlyIfTrue(const Json& object, const char* key) {
    const Json* m = member(object, key);
    return m && m->is_boolean() && m->get<bool>();
}

// An empty text is kept as a set but empty value, which differs from a missing or non-text member.
std::optional<QString> optionalText(const Json& object, const char* key) {
    const Json* m = member(object, key);
    if (m && m->is_string()) return qstr(*m);
    return std::nullopt;
}

// Items that are not text are dropped and the rest keep their order: ["a", 3, "b"] gives a, b.
QStringList textItems(const Json& list) {
    QStringList items;
    for (const auto& item : list) {
        if (item.is_string()) items.append(qstr(item));
    }
    return items;
}

QStringList textList(const Json& object, const char* key) {
    const Json* m = member(object, key);
    return m && m->is_array() ? textItems(*m) : QStringList();
}

Json jsonList(const QStringList& items) {
    Json list = Json::array();
    for (const auto& item : items) list.push_back(sstr(item));
    return list;
}

// For sheet "map", the key "map.photo" matches because its character 3 is the dot, while
// "maps.photo" does not. The size test comes first because it keeps at() within the key.
bool belongsToSheet(const QString& key, const QString& sheet) {
    return key.size() > sheet.size() && key.startsWith(sheet) && key.at(sheet.size()) == QLatin1Char('.');
}

}  // namespace

// ---- Levels -----------------------------------------------------------------------------------

PdfLevelPtr PdfLevelConfiguration::fromJson(const Json& object) {
    auto level = std::make_shared<PdfLevelConfiguration>();
    // Anything but an object yields a level with all its defaults rather than a null pointer.
    if (!object.is_object()) return level;
    level->selected = trueUnlessFalse(object, "selected");
    level->isInline = trueOnlyIfTrue(object, "inline");
    level->inlineInto = optionalText(object, "inlineInto");
    level->sort = optionalText(object, "sort");
    level->ascending = trueUnlessFalse(object, "ascending");
    // A missing condition and an empty one become the same value, so toJson has to write only a
    // non-empty one.
    level->condition = optionalText(object, "condition").value_or(QString());
    level->columns = textList(object, "columns");
    level->hidden = textList(object, "hidden");
    if (const Json* pictures = member(object, "pictures"); pictures && pictures->is_object()) {
        for (const auto& [key, value] : pictures->items()) {
            if (value.is_string()) level->pictures.insert({QString::fromStdString(key), qstr(value)});
        }
    }
    level->group = optionalText(object, "group");
    level->groupAscending = trueUnlessFalse(object, "groupAscending");
    level->mapsPerGroup = trueOnlyIfTrue(object, "mapsPerGroup");
    level->maps = trueOnlyIfTrue(object, "maps");
    if (const Json* mapColumns = member(object, "mapColumns"); mapColumns && mapColumns->is_object()) {
        for (const auto& [key, value] : mapColumns->items()) {
            if (value.is_array()) level->mapColumns.insert({QString::fromStdString(key), textItems(value)});
        }
    }
    return level;
}

// A member left out here is read back as its default, so a default changed in the struct or in
// fromJson must be changed here too, or stored texts change their meaning.
Json PdfLevelConfiguration::toJson() const {
    Json object = Json::object();
    if (!selected) object["selected"] = false;
    if (isInline) object["inline"] = true;
    if (inlineInto) object["inlineInto"] = sstr(*inlineInto);
    if (sort) object["sort"] = sstr(*sort);
    if (!ascending) object["ascending"] = false;
    if (!condition.isEmpty()) object["condition"] = sstr(condition);
    if (!columns.isEmpty()) object["columns"] = jsonList(columns);
    if (!hidden.isEmpty()) object["hidden"] = jsonList(hidden);
    if (!pictures.empty()) {
        Json map = Json::object();
        for (const auto& [key, value] : pictures) map[sstr(key)] = sstr(value);
        object["pictures"] = std::move(map);
    }
    if (group) object["group"] = sstr(*group);
    if (!groupAscending) object["groupAscending"] = false;
    if (maps) object["maps"] = true;
    if (mapsPerGroup) object["mapsPerGroup"] = true;
    if (!mapColumns.empty()) {
        Json map = Json::object();
        for (const auto& [key, value] : mapColumns) map[sstr(key)] = jsonList(value);
        object["mapColumns"] = std::move(map);
    }
    return object;
}

// Works on keys without a sheet part; picture and column settings of map sheets, keyed
// "sheet.column", are left to withoutMapColumn.
PdfLevelPtr PdfLevelConfiguration::withoutColumn(const QString& column) const {
    auto level = std::make_shared<PdfLevelConfiguration>(*this);
    level->columns.removeAll(column);
    level->hidden.removeAll(column);
    level->pictures.erase(column);
    // The direction goes back to its default along with the sort, otherwise toJson would still
    // write "ascending" for a sort that is gone. An unset sort never equals a column.
    if (level->sort == column) {
        level->sort.reset();
        level->ascending = true;
    }
    if (level->group == column) {
        level->group.reset();
        level->groupAscending = true;
    }
    return level;
}

PdfLevelPtr PdfLevelConfiguration::withoutMapSheet(const PdfLevelPtr& level, const QString& sheet) {
    auto any = [&](const auto& map) {
        for (const auto& entry : map) {
            if (belongsToSheet(entry.first, sheet)) return true;
        }
        return false;
    };
    // Returning the same pointer keeps the level shared and avoids a copy.
    if (!any(level->mapColumns) && !any(level->pictures)) return level;
    auto copy = std::make_shared<PdfLevelConfiguration>(*level);
    // Both maps are refilled from the original level, so the entries that stay keep their order.
    copy->pictures.clear();
    for (const auto& [key, value] : level->pictures) {
        if (!belongsToSheet(key, sheet)) copy->pictures.insert({key, value});
    }
    copy->mapColumns.clear();
    for (const auto& [key, value] : level->mapColumns) {
        if (!belongsToSheet(key, sheet)) copy->mapColumns.insert({key, value});
    }
    return copy;
}

// With sheet "M" and column "pic", the entry "M.pic" goes, "M.scan" stays but loses "pic" from its
// list, and "N.pic" is kept whole.
PdfLevelPtr PdfLevelConfiguration::withoutMapColumn(const PdfLevelPtr& level, const QString& sheet,
                                                    const QString& column) {
    const QString mapKey = sheet + QLatin1Char('.') + column;
    // Any map column entry is enough to make a copy, even one that ends up equal to the original;
    // pruneAll compares encoded texts, so such a copy does not count as a change.
    if (level->mapColumns.empty() && !level->pictures.contains(mapKey)) return level;
    auto copy = std::make_shared<PdfLevelConfiguration>(*level);
    copy->mapColumns.clear();
    for (const auto& [key, value] : level->mapColumns) {
        if (key == mapKey) continue;  // that map's picture column is gone
        if (belongsToSheet(key, sheet)) {
            QStringList kept = value;
            kept.removeAll(column);
            // The entry stays even when its list has become empty.
            copy->mapColumns.insert({key, kept});
        } else {
            copy->mapColumns.insert({key, value});
        }
    }
    copy->pictures.erase(mapKey);
    return copy;
}

// ---- Configurations ---------------------------------------------------------------------------

std::optional<PdfConfiguration> PdfConfiguration::tryDecode(const QString& text) {
    Json root;
    try {
        root = parseJson(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!root.is_object()) return std::nullopt;
    const Json* name = member(root, "name");
    if (!name || !name->is_string() || name->get_ref<const std::string&>().empty()) return std::nullopt;
    PdfConfiguration configuration;
    configuration.name = qstr(*name);
    if (const Json* levels = member(root, "levels"); levels && levels->is_object()) {
        for (const auto& [key, value] : levels->items()) {
            // A level that is not an object is left out; fromJson would otherwise turn it into a
            // level of defaults.
            if (value.is_object())
                configuration.levels.insert({QString::fromStdString(key), PdfLevelConfiguration::fromJson(value)});
        }
    }
    return configuration;
}

QString PdfConfiguration::encode() const {
    Json root = Json::object();
    root["name"] = sstr(name);
    Json map = Json::object();
    // Each level pointer must be set. A level with only defaults is written as an empty object, so
    // its path key is not lost.
    for (const auto& [key, level] : levels) map[sstr(key)] = level->toJson();
    root["levels"] = std::move(map);
    return toJsonQString(root);
}

PdfConfiguration PdfConfiguration::clone() const { return PdfConfiguration(name, levels); }

// Sheet "B" with column "a" gives "B.a"; through junction "J" with hop column "b" it gives
// "J.a>B.b". _edgeParts cuts at the first dot, so a sheet code must hold none, and no code may
// hold "/" or ">".
QString PdfConfiguration::edgeKey(const QString& sheet, const QString& column, const QString& hopColumn,
                                  const std::optional<QString>& junctionSheet) {
    if (!junctionSheet) return sheet + QLatin1Char('.') + column;
    return *junctionSheet + QLatin1Char('.') + column + QLatin1Char('>') + sheet + QLatin1Char('.') + hopColumn;
}

QStringList PdfConfiguration::_edges(const QString& pathKey) {
    // The root's empty key has no edges, whereas split would return one empty edge.
    if (pathKey.isEmpty()) return {};
    return pathKey.split(QLatin1Char('/'));
}

QList<SheetColumnRef> PdfConfiguration::_edgeParts(const QString& edge) {
    QList<SheetColumnRef> pairs;
    for (const QString& piece : edge.split(QLatin1Char('>'))) {
        const qsizetype dot = piece.indexOf(QLatin1Char('.'));
        // Skips a piece with no dot (-1) or with nothing before it (0).
        if (dot <= 0) continue;
        pairs.append({piece.left(dot), piece.mid(dot + 1)});
    }
    return pairs;
}

// A junction edge adds two sheets, the junction first: "B.a/J.b>C.c" gives B, J, C. The last one
// is therefore the sheet the level itself shows.
QStringList PdfConfiguration::_pathSheets(const QString& pathKey) {
    QStringList sheets;
    for (const QString& edge : _edges(pathKey)) {
        for (const auto& pair : _edgeParts(edge)) sheets.append(pair.first);
    }
    return sheets;
}

// "J.a>B.b" gives (J, a) and (J, b), not (B, b): the hop column is stored in the junction sheet
// though the key writes it after the far sheet.
QList<SheetColumnRef> PdfConfiguration::_pathReferences(const QString& pathKey) {
    QList<SheetColumnRef> references;
    for (const QString& edge : _edges(pathKey)) {
        const auto pairs = _edgeParts(edge);
        for (qsizetype i = 0; i < pairs.size(); ++i) {
            // Further pairs of a junction edge are columns of the junction sheet.
            references.append(i == 0 ? pairs[0] : SheetColumnRef{pairs[0].first, pairs[i].second});
        }
    }
    return references;
}

PdfConfiguration PdfConfiguration::withoutSheet(const QString& sheet) const {
    PdfConfiguration result(name, {});
    for (const auto& [key, level] : levels) {
        // Levels below a dropped one go too, because their keys contain its edges. The root's key
        // names no sheet, so the root stays.
        if (_pathSheets(key).contains(sheet)) continue;
        result.levels.insert({key, PdfLevelConfiguration::withoutMapSheet(level, sheet)});
    }
    return result;
}

PdfConfiguration PdfConfiguration::withoutColumn(const QString& ownerSheet, const QString& sheet,
                                                 const QString& column) const {
    const SheetColumnRef removed{sheet, column};
    // The sheet whose rows a level shows; the root's key names none, so it falls back to the owner
    // sheet.
    auto sheetOf = [&](const QString& key) {
        const QStringList sheets = _pathSheets(key);
        return sheets.isEmpty() ? ownerSheet : sheets.last();
    };
    PdfConfiguration result(name, {});
    for (const auto& [key, original] : levels) {
        // Without this column the level can no longer be reached from its parent, nor can those
        // below it.
        if (_pathReferences(key).contains(removed)) continue;
        PdfLevelPtr level = PdfLevelConfiguration::withoutMapColumn(original, sheet, column);
        if (sheetOf(key) == sheet) level = level->withoutColumn(column);
        // inlineInto names a column of the parent level's sheet, so that sheet is the one
        // compared. For "B.a/C.b" the parent key is "B.a" and its sheet B; for "B.a" it is the
        // empty key, hence the owner sheet.
        if (!key.isEmpty() && level->inlineInto == column) {
            const qsizetype slash = key.lastIndexOf(QLatin1Char('/'));
            const QString parentKey = slash < 0 ? QString() : key.left(slash);
            if (sheetOf(parentKey) == sheet) {
                auto copy = std::make_shared<PdfLevelConfiguration>(*level);
                copy->inlineInto.reset();
                level = copy;
            }
        }
        result.levels.insert({key, level});
    }
    return result;
}

void PdfConfiguration::pruneAll(MetaDatas& metaDatas, const Transform& transform) {
    // The codes are collected first so that no descriptor is replaced while the map is being
    // iterated.
    QStringList codes;
    for (const auto& entry : metaDatas.descriptors) codes.append(entry.first);
    for (const QString& code : codes) {
        auto it = metaDatas.descriptors.find(code);
        if (it == metaDatas.descriptors.end() || it->second.pdfConfigurations.isEmpty()) continue;
        // Refers into the descriptor, so it must not be read once the replacement has been
        // assigned below.
        const QList<PdfConfiguration>& old = it->second.pdfConfigurations;
        QList<PdfConfiguration> updated;
        updated.reserve(old.size());
        bool changed = false;
        for (const auto& configuration : old) {
            updated.append(transform(code, configuration));
            // Texts are compared because a transform may return new level objects with the same
            // content.
            if (updated.last().encode() != configuration.encode()) changed = true;
        }
        if (changed) {
            // Built in full before the assignment, since clone reads the descriptor that is about
            // to be overwritten.
            SheetDescriptor replacement = it->second.clone({.newPdfConfigurations = std::move(updated)});
            it.value() = std::move(replacement);
        }
    }
}

bool PdfConfiguration::operator==(const PdfConfiguration& other) const {
    if (name != other.name || levels.size() != other.levels.size()) return false;
    auto a = levels.begin();
    auto b = other.levels.begin();
    // Testing one iterator is enough, as the sizes were found equal above.
    for (; a != levels.end(); ++a, ++b) {
        if (a->first != b->first) return false;
        // Shared levels match by address without a deep comparison; a null level equals only
        // another null.
        if (a->second != b->second && !(a->second && b->second && *a->second == *b->second)) return false;
    }
    return true;
}

}  // namespace gridlark
