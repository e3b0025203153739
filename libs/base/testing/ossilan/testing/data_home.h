// Support for GoogleTest programs: a data folder of the program's own, so the
// logs and models its tests make land in a private temporary folder.
#pragma once

#include <stdlib.h>

#include <string_view>

#include <gtest/gtest.h>

#include "ossilan/testing/temp_dir.h"

namespace ossilan::testing {

// Points XDG_DATA_HOME at a private folder (and clears APPDATA) before the
// first test, for the whole run; the folder goes when the run ends.
class DataHome : public ::testing::Environment {
public:
    explicit DataHome(std::string_view prefix) : dir_(prefix) {}
    void SetUp() override {
        ::unsetenv("APPDATA");
        ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    }

private:
    TempDir dir_;
};

// Registers a DataHome for the run; call it at namespace scope.
inline ::testing::Environment* add_data_home(std::string_view prefix) {
    return ::testing::AddGlobalTestEnvironment(new DataHome(prefix));
}

}  // namespace ossilan::testing
