#pragma once
// The rows of a view as the list and table screens show them.
#include "platform/ordered_map.h"
#include "model/sheet.h"
#include "model/sheet_datas.h"

#include <QList>
#include <QString>
#include <QStringView>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>
#include <memory>
#include <optional>
#include <vector>

namespace gridlark {

// Labels by column code, in the order given. A line holds one a reference column, seldom more
// than two: those two are kept in the line itself, so that a list of a million lines does not
// ask for a block of memory a line (a hash table's buckets and entries were two); a line with
// more keeps them all in a block of its own. Found by comparing the few codes one by one.
class LineLabels {
public:
    using key_type = QString;
    using mapped_type = QString;
    using value_type = std::pair<QString, QString>;
    using iterator = value_type*;
    using const_iterator = const value_type*;

    LineLabels() = default;
    LineLabels(const LineLabels& other) { *this = other; }
    LineLabels(LineLabels&& other) noexcept { swap(other); }
    LineLabels& operator=(const LineLabels& other) {
        if (this == &other) return *this;
        clear();
        reserve(other.size());
        for (const value_type& entry : other) append(entry);
        return *this;
    }
    LineLabels& operator=(LineLabels&& other) noexcept {
        LineLabels moved(std::move(other));
        swap(moved);
        return *this;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    iterator begin() { return data(); }
    iterator end() { return data() + size_; }
    const_iterator begin() const { return data(); }
    const_iterator end() const { return data() + size_; }
    iterator nth(size_t n) { return data() + n; }
    const_iterator nth(size_t n) const { return data() + n; }

    iterator find(QStringView code) { return const_cast<iterator>(std::as_const(*this).find(code)); }
    const_iterator find(QStringView code) const {
        const_iterator entry = begin();
        for (; entry != end(); ++entry) {
            if (entry->first.size() == code.size() && (entry->first.constData() == code.data() || entry->first == code))
                break;
        }
        return entry;
    }
    bool contains(QStringView code) const { return find(code) != end(); }
    const QString& at(const QString& code) const {
        const_iterator found = find(code);
        if (found == end()) throw std::out_of_range("no label for this column");
        return found->second;
    }
    QString& operator[](const QString& code) { return insert({code, QString()}).first->second; }
    // Adds the entry unless its code is there already.
    std::pair<iterator, bool> insert(value_type entry) {
        if (iterator found = find(entry.first); found != end()) return {found, false};
        return {append(std::move(entry)), true};
    }
    std::pair<iterator, bool> insert_or_assign(const QString& code, QString label) {
        if (iterator found = find(code); found != end()) {
            found->second = std::move(label);
            return {found, false};
        }
        return {append({code, std::move(label)}), true};
    }
    // Room for `count` labels without another block.
    void reserve(size_t count) {
        if (count <= kInLine && !more_) return;
        spill(count);
    }
    void clear() {
        for (value_type& entry : inLine_) entry = value_type();
        more_.reset();
        size_ = 0;
    }
    void swap(LineLabels& other) noexcept {
        for (size_t k = 0; k < kInLine; ++k) std::swap(inLine_[k], other.inLine_[k]);
        more_.swap(other.more_);
        std::swap(size_, other.size_);
    }
    friend bool operator==(const LineLabels& a, const LineLabels& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    static constexpr size_t kInLine = 2;

    value_type* data() { return more_ ? more_->data() : inLine_.data(); }
    const value_type* data() const { return more_ ? more_->data() : inLine_.data(); }
    iterator append(value_type entry) {
        if (!more_ && size_ == kInLine) spill(kInLine * 2);
        if (more_) {
            more_->push_back(std::move(entry));
        } else {
            inLine_[size_] = std::move(entry);
        }
        ++size_;
        return end() - 1;
    }
    // Moves the labels into a block of their own with room for `count`.
    void spill(size_t count) {
        if (!more_) {
            more_ = std::make_unique<std::vector<value_type>>();
            more_->reserve(std::max(count, size_t(size_)));
            for (uint32_t k = 0; k < size_; ++k) more_->push_back(std::exchange(inLine_[k], value_type()));
        } else {
            more_->reserve(count);
        }
    }

    std::array<value_type, kInLine> inLine_;
    std::unique_ptr<std::vector<value_type>> more_;
    uint32_t size_ = 0;
};

// One shown row.
struct FilteredLine {
    // Every stored cell (read in place from the sheet's compact cells where it keeps them), then
    // one value per virtual column of the sheet.
    SheetRow values;
    // Labels of the rows that the reference cells point to, by column code.
    LineLabels referenceLabels;
    // The row's key; empty when the row has none.
    QString id;

    friend void swap(FilteredLine& a, FilteredLine& b) noexcept {
        a.values.swap(b.values);
        a.referenceLabels.swap(b.referenceLabels);
        a.id.swap(b.id);
    }
};

struct SearchTextIndex;

struct ListDatas {
    QList<FilteredLine> lines;
    QString primaryKeyColumn;
    PersistentColumnMap columns;
    VirtualColumnMap virtualColumns;
    FormDescriptor form;
    QString doneColumn;
    QList<ActionDescriptor> actions;
    // Set when the view's condition cannot be read: the list then shows no row.
    std::optional<QString> conditionError;
    // The lower-cased shown texts of each line, built by the first search of the loaded list (or
    // on a worker thread once it is loaded) so that keystrokes only scan texts, with what the
    // last keystroke found.
    mutable std::shared_ptr<SearchTextIndex> searchIndex;
};

// Header description of a list column (stored first, else virtual).
class ListColDescriptor {
public:
    ListColDescriptor() = delete;
    static std::optional<MetaColDescriptor> getDescriptor(const ListDatas& list, const QString& columnCode) {
        return MetaColDescriptor::getDescriptor(list.columns, list.virtualColumns, columnCode);
    }
};

}  // namespace gridlark
