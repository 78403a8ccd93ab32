// libssh2 set up once for a whole test program and released at its end: include this header in
// the test files that use the SSH transport (one registration per program).
#pragma once

#include "rsync/ssh_io.h"

#include <gtest/gtest.h>

namespace kestrune::test {

class SshLibraryEnvironment : public testing::Environment {
public:
    void SetUp() override { rsync::initSshLibrary(); }
    void TearDown() override { rsync::releaseSshLibrary(); }
};

inline testing::Environment* const sshLibraryEnvironment = testing::AddGlobalTestEnvironment(new SshLibraryEnvironment);

} // namespace kestrune::test
