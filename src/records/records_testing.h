// A base for unit tests of code that fills or prints records: it gives the
// record operations their globals (program name, NAME buffer, an empty
// record array) and releases every record a test leaves behind, the spare
// file record included.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/settings.h"
#include "records/records.h"

// The texts that file records hold (device texts, names, name additions),
// and the bytes of the memory they are taken from.
size_t held_file_texts();
size_t file_text_bytes();

class RecordsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Pn = const_cast<char*>("vrix");
        Namech = namech_;
        Namechl = sizeof namech_;
        Nlproc = 0;
        Lp = nullptr;
        Plf = nullptr;
    }
    void TearDown() override {
        for (int i = 0; i < Nlproc; ++i) free_lproc(&Lproc[i]);
        Nlproc = 0;
        if (Lf) {
            free_lfile(Lf);
            Lf = nullptr;
        }
        Namech = nullptr;
    }
    char namech_[KMAXPATHLEN + 1] = {};
};
