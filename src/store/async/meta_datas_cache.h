#pragma once
// The parsed schema of the open spreadsheet with the revision it was read at.
#include <QString>
#include <memory>

namespace gridlark {

struct MetaDatas;

struct MetaDatasCache {
    // The revision of the service's schema sheet when downloaded; empty when read locally.
    QString revision;
    std::shared_ptr<const MetaDatas> metadatas;
};

}  // namespace gridlark
