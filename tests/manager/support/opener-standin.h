#pragma once

#include <QByteArray>

#include <string>

#include "test-support.h"

namespace tolvane::test {

// Stands in for the desktop's opener, first in PATH while it lives: notes the address it was given
// and what its standard output and error are, one line each, in the file "opened".
class OpenerStandIn {
public:
    OpenerStandIn();
    ~OpenerStandIn();
    OpenerStandIn(const OpenerStandIn &) = delete;
    OpenerStandIn &operator=(const OpenerStandIn &) = delete;

    std::string opened() const { return folder_.file("opened"); }

private:
    TempDir folder_;
    QByteArray savedPath_;
};

} // namespace tolvane::test
