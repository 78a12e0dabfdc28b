// The handle a host holds: the address of a separately allocated cell that holds the address
// of the analyzer object. Every export reads the cell once.
#pragma once

#include "analyzer/analyzer_base.h"

namespace Korvel {

struct HandleCell {
    AnalyzerBase* analyzer;
};

} // namespace Korvel
