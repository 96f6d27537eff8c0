#pragma once
// Converts expressions between the code form that is stored and evaluated (AMT, #PURCH.AMT)
// and the label form that people read and write ({Amount}, #{Purchase}.{Amount}).
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace gridlark {

struct MetaDatas;

// A braced name or bracket qualifier that the code direction could not resolve.
struct LabelResolutionIssue {
    QString text;            // the label as written, without braces
    bool ambiguous = false;  // two or more codes carry it
    bool operator==(const LabelResolutionIssue&) const = default;
};

class ExpressionLabelTranslator {
public:
    ExpressionLabelTranslator(std::shared_ptr<const MetaDatas> metadatas, QString sheet);
    ~ExpressionLabelTranslator();
    ExpressionLabelTranslator(const ExpressionLabelTranslator&) = delete;
    ExpressionLabelTranslator& operator=(const ExpressionLabelTranslator&) = delete;

    const MetaDatas& metadatas() const { return *metadatas_; }
    // The sheet on which the expressions run.
    const QString& sheet() const { return sheet_; }

    // Label form to code form. Braced names and qualifiers that resolve to nothing (or to
    // several columns) stay as written and are added to `issues` when it is given.
    QString toCodes(const QString& text, QList<LabelResolutionIssue>* issues = nullptr) const;
    // Code form to label form; names that resolve to nothing are copied unchanged.
    QString toLabels(const QString& text) const;

    // How one sheet or column is shown: its label, the label and the code in parentheses
    // when another name carries the same label ignoring case, or the code without a label.
    QString sheetDisplay(const QString& sheetCode) const;
    QString columnDisplay(const QString& sheetCode, const QString& columnCode) const;
    // The column as a label-form token: the bare code, or its display in braces.
    QString columnToken(const QString& sheetCode, const QString& columnCode) const;
    // True when the sheet's column names (deleted ones included) hold this code.
    bool knowsColumn(const QString& sheetCode, const QString& columnCode) const;

private:
    struct NameDomain;
    struct Segment;
    struct Path;

    QString translate(const QString& text, bool toCodes, QList<LabelResolutionIssue>* issues) const;
    QString translatePath(const Path& path, bool toCodes, QList<LabelResolutionIssue>* issues) const;
    QString translateBracket(const QString& qualifier, const QString& segmentSheet, const QString& previousSheet,
                             bool toCodes, QList<LabelResolutionIssue>* issues) const;
    const NameDomain* bracketDomain(const QString& column, const QString& segmentSheet,
                                    const QString& previousSheet) const;
    const NameDomain& columnDomain(const QString& sheetCode) const;
    const NameDomain& sheetDomain() const;
    bool isSchemaSheet(const QString& sheetCode) const;

    std::shared_ptr<const MetaDatas> metadatas_;
    QString sheet_;
    mutable QHash<QString, std::shared_ptr<NameDomain>> columnDomains_;
    mutable std::shared_ptr<NameDomain> sheetDomainCache_;
};

// A translator over the schema for expressions of `sheet`; none without a schema.
std::shared_ptr<ExpressionLabelTranslator> labelTranslatorFor(std::shared_ptr<const MetaDatas> metadatas,
                                                              const QString& sheet);

}  // namespace gridlark
