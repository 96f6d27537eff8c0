/*
 * Builds the schemas the label tests run on. makeSheet turns short column specs into a full sheet
 * descriptor, and labelSchema uses it for three sheets, then adds the labels of deleted names.
 * Some labels collide, hold braces or blanks, or repeat an operator or function name, so changing
 * one can alter expected results in several tests.
 */
#include "label_schema.h"

namespace gridlark::test {

namespace {

// Types other than number and date, REFERENCE included, fall back to the plain descriptor.
TypeDescriptorPtr typeDescriptorFor(const QString& type) {
    if (type == ColumnType::Number) return std::make_shared<NumberFormatDescriptor>();
    if (type == ColumnType::Date) return std::make_shared<DateSpecificDescriptor>();
    return std::make_shared<TypeSpecificDescriptor>();
}

}  // namespace

SheetDescriptor makeSheet(const QString& label, std::initializer_list<ColumnSpec> columns,
                          std::initializer_list<ColumnSpec> virtualColumns) {
    PersistentColumnMap stored;
    for (const ColumnSpec& c : columns) {
        // Only the code ID turns a column into the key; two arguments of the descriptor follow
        // from it.
        const bool key = c.code == QLatin1StringView("ID");
        stored[c.code] = PersistentColumnDescriptor(c.code, c.type, typeDescriptorFor(c.type), c.label, c.reference,
                                                    key, false, false, key);
    }
    VirtualColumnMap computed;
    for (const ColumnSpec& c : virtualColumns) {
        computed[c.code] =
            VirtualColumnDescriptor(c.code, c.type, c.label, typeDescriptorFor(c.type), c.reference, c.expression);
    }
    return SheetDescriptor(label, stored, computed, {}, QStringLiteral("A"), 1, QStringLiteral("Z"), 1000,
                           QStringLiteral("ID"), {});
}

// Each call builds a new schema, so a test may erase sheets or columns without touching another
// test's data.
std::shared_ptr<MetaDatas> labelSchema() {
    auto schema = std::make_shared<MetaDatas>();
    schema->descriptors[QStringLiteral("CLIENT")] =
        makeSheet(QStringLiteral("Client"),
                  {{"ID", "ID"},
                   {"NAME", "Name"},
                   {"TOT1", "Total", "NUMBER"},
                   {"TOT2", "total", "NUMBER"},
                   {"DATE", "Date de début", "DATE"},
                   {"MX", "MAX", "NUMBER"},
                   {"BR", "Prix {HT}", "NUMBER"},
                   {"NT", "NOT"},
                   {"FIRST", " First name "},
                   {"BLANK", "   "}},
                  {{"VFULL", "Prénom complet", "STRING", {}, "NAME + ' ' + FIRST"}});
    // CLIENT and SELLER both refer to the sheet CLIENT, so COUNT(#PURCH) from there is ambiguous
    // without a qualifier. N1 and N2 share one label and can be told apart only by code.
    schema->descriptors[QStringLiteral("PURCH")] =
        makeSheet(QStringLiteral("Purchase"), {{"ID", "ID"},
                                               {"AMT", "Amount", "NUMBER"},
                                               {"STATUS", "Status"},
                                               {"CLIENT", "Client", "REFERENCE", "CLIENT"},
                                               {"SELLER", "Seller", "REFERENCE", "CLIENT"},
                                               {"N1", "Note"},
                                               {"N2", "Note"},
                                               {"TTC", "Taxes", "NUMBER"},
                                               {"MTTC", "Montant (TTC)", "NUMBER"}});
    schema->descriptors[QStringLiteral("PROD")] =
        makeSheet(QStringLiteral("Produits {été}"), {{"ID", "ID"}, {"PRICE", "Prix", "NUMBER"}});
    // OLD has no descriptor: its labels can be shown, but it cannot be sampled.
    schema->deletedSheets[QStringLiteral("OLD")] = {QStringLiteral("Old orders"), QStringLiteral("2024-01-02")};
    schema->deletedColumns[QStringLiteral("OLD.X")] = {QStringLiteral("Ancien X"), QStringLiteral("2024-01-02")};
    schema->deletedColumns[QStringLiteral("CLIENT.GONE")] = {QStringLiteral("Gone column"),
                                                             QStringLiteral("2024-01-03")};
    // NAME is still a live column, so this older label must lose to Name.
    schema->deletedColumns[QStringLiteral("CLIENT.NAME")] = {QStringLiteral("Former name"),
                                                             QStringLiteral("2024-01-03")};
    return schema;
}

}  // namespace gridlark::test
