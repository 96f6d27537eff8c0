#pragma once
// Helpers of the local service's own tests: JSON calls on a TestServer and a client-side copy
// of a sheet kept by the delta rules the application follows.
#include "support/archive_support.h"
#include "support/pictures.h"
#include "support/test_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QBuffer>
#include <QImage>

#include <string>
#include <vector>

namespace gridlark::test {

using nlohmann::json;
using Matrix = std::vector<std::vector<std::string>>;

inline json parsed(const ServerReply& reply) { return json::parse(reply.body, nullptr, false); }

// A picture of that size, as PNG bytes.
inline std::string pngBytes(int width, int height) { return pngOf(width, height).toStdString(); }

// A JPEG of `raw` as stored (its pixels as encoded) with an EXIF orientation tag: a phone's photo
// held upright is stored on its side with 6, "turn a quarter clockwise to show".
inline std::string jpegWithOrientation(const QImage& raw, int orientation) {
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    raw.save(&buffer, "JPEG", 95);
    // APP1 "Exif": a big-endian TIFF header and one directory of one entry, the orientation
    // (tag 0x0112, a SHORT), placed after the JFIF segment that the writer opens with.
    const char entry[] = {'E', 'x', 'i', 'f',  0,    0, 'M', 'M', 0, 0x2a, 0, 0, 0,
                          8,   0,   1,   0x01, 0x12, 0, 3,   0,   0, 0,    1, 0, char(orientation),
                          0,   0,   0,   0,    0,    0};
    QByteArray segment("\xff\xe1", 2);
    const int length = int(sizeof entry) + 2;
    segment.append(char(length >> 8)).append(char(length & 0xff)).append(entry, int(sizeof entry));
    int at = 2;
    if (jpeg.size() > 4 && quint8(jpeg[2]) == 0xff && quint8(jpeg[3]) == 0xe0)
        at = 4 + (quint8(jpeg[4]) << 8 | quint8(jpeg[5]));
    jpeg.insert(at, segment);
    return jpeg.toStdString();
}

// A sheet's copy as the application keeps it: changes applied in order, then trimmed.
struct SheetCopy {
    Matrix rows;
    std::optional<long long> version;

    // Every row is then as wide as the widest.
    void setCell(std::size_t row, std::size_t col, const std::string& value) {
        place(row, col, value);
        widen();
    }
    // Throws std::out_of_range where the application's copy fails and asks for a full sync.
    void apply(const json& reply) {
        const bool full = reply.value("isFullSync", false);
        if (full) rows.clear();
        for (const auto& change : reply.at("changes")) {
            const auto row = change.at("row").get<long long>(), col = change.at("col").get<long long>();
            const std::string type = change.at("type").get<std::string>();
            const bool hasNew = change.contains("newValue") && !change["newValue"].is_null();
            // Cells are placed, and the rows widened once at the end, instead of every row
            // widened again for each cell (thousands of rows, each cell). The end is the same as a
            // cell at a time would have left: rows only ever grow by padding, and the trim below
            // cuts every row to the last column holding a cell.
            if (full) {
                if (type == "INSERT" && hasNew) place(std::size_t(row), std::size_t(col), change["newValue"]);
                continue;
            }
            if (type == "DELETE") {
                if (col == -1) {
                    if (row >= (long long)rows.size()) throw std::out_of_range("row");
                    rows.erase(rows.begin() + row);
                } else {
                    place(std::size_t(row), std::size_t(col), "");
                }
            } else if (type == "UPDATE") {
                if (hasNew) place(std::size_t(row), std::size_t(col), change["newValue"]);
            } else if (hasNew && change["newValue"] == "row_inserted") {
                if (row > (long long)rows.size()) throw std::out_of_range("insert");
                rows.insert(rows.begin() + row, std::vector<std::string>{});
            } else {
                place(std::size_t(row), std::size_t(col), change.at("newValue"));
            }
        }
        widen();
        trim();
        version = reply.at("version").get<long long>();
    }
    void trim() {
        auto empty = [](const std::vector<std::string>& r) {
            return std::all_of(r.begin(), r.end(), [](const std::string& c) { return c.empty(); });
        };
        while (!rows.empty() && empty(rows.back())) rows.pop_back();
        std::size_t last = 0;
        bool any = false;
        for (const auto& r : rows)
            for (std::size_t j = 0; j < r.size(); ++j)
                if (!r[j].empty()) {
                    last = std::max(last, j);
                    any = true;
                }
        if (!any) return;
        for (auto& r : rows)
            if (r.size() > last + 1) r.resize(last + 1);
    }
    std::string checksum() const {
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < rows.size(); ++i)
            for (std::size_t j = 0; j < rows[i].size(); ++j) {
                if (rows[i][j].empty()) continue;
                const QString text = QString::number(i) + QLatin1Char(':') + QString::number(j) + QLatin1Char(':') +
                                     QString::fromStdString(rows[i][j]);
                std::uint32_t hash = 0;
                for (QChar c : text) hash = hash * 31u + c.unicode();
                sum += hash;
            }
        return std::to_string(sum);
    }

private:
    void place(std::size_t row, std::size_t col, const std::string& value) {
        while (rows.size() <= row) rows.emplace_back();
        if (rows[row].size() <= col) rows[row].resize(col + 1);
        rows[row][col] = value;
    }
    void widen() {
        std::size_t width = 0;
        for (const auto& r : rows) width = std::max(width, r.size());
        for (auto& r : rows) r.resize(width);
    }
};

}  // namespace gridlark::test
