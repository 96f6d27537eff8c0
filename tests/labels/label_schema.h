#pragma once
// A small schema whose labels are awkward on purpose: blanks, accents, braces, two labels that
// differ only by case, labels and codes that are also function or operator names, and labels
// of deleted sheets and columns.
#include "model/sheet.h"

#include <QString>
#include <initializer_list>
#include <memory>

namespace gridlark::test {

struct ColumnSpec {
    QString code;
    QString label;
    QString type = QStringLiteral("STRING");
    QString reference = {};
    QString expression = {};  // virtual columns only
};

SheetDescriptor makeSheet(const QString& label, std::initializer_list<ColumnSpec> columns,
                          std::initializer_list<ColumnSpec> virtualColumns = {});

// Sheets:
//   CLIENT "Client": ID, NAME "Name", TOT1 "Total", TOT2 "total", DATE "Date de début" (DATE),
//     MX "MAX" (NUMBER), BR "Prix {HT}" (NUMBER), NT "NOT", FIRST " First name ", BLANK "   ",
//     virtual VFULL "Prénom complet"
//   PURCH "Purchase": ID, AMT "Amount" (NUMBER), STATUS "Status", CLIENT "Client" (-> CLIENT),
//     SELLER "Seller" (-> CLIENT), N1 "Note", N2 "Note", TTC "Taxes", MTTC "Montant (TTC)"
//   PROD "Produits {été}": ID, PRICE "Prix" (NUMBER)
// Deleted: sheet OLD "Old orders"; columns OLD.X "Ancien X", CLIENT.GONE "Gone column",
//   CLIENT.NAME "Former name" (hidden by the live column NAME).
std::shared_ptr<MetaDatas> labelSchema();

}  // namespace gridlark::test
