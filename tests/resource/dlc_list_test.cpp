// The DLC list over a "dlc" folder of descriptors from the data writer: which names are read,
// what a damaged descriptor does, and how scans follow each other. The file queue is held at a
// gate where a test needs a scan to stay running.
#include "resource/dlc_list.h"
#include "resource/file_queue.h"
#include "tests/support/doubles/gated_file_system.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_directory.h"
#include "tools/data_writer/mod_writer.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace korvalin {
namespace {

namespace writer = data_writer;

class DlcListTest : public testing::Test {
protected:
    DlcListTest() { create_file_queue(default_allocator(), registry, default_allocator()); }
    ~DlcListTest() override {
        list.reset();
        destroy_file_queue(default_allocator());
    }

    void descriptor(const std::string& file, const std::string& bytes) {
        std::filesystem::create_directories(directory / "dlc");
        test::write_whole_file(directory / ("dlc/" + file), bytes);
    }

    void wait_for_scan() {
        while (!list->scan_done())
            std::this_thread::yield();
    }

    // "name=package" of every result, sorted: the scan keeps the folder's listing order.
    std::vector<std::string> results() {
        Array<DlcEntry> found(default_allocator());
        list->results(found);
        std::vector<std::string> out;
        for (const DlcEntry& entry : found)
            out.push_back(std::string(entry.name.c_str()) + "=" + entry.package.c_str());
        std::sort(out.begin(), out.end());
        return out;
    }

    ThreadRegistry registry{"main"};
    test::TempDirectory directory;
    std::unique_ptr<DlcList> list = std::make_unique<DlcList>(registry, directory.path().c_str());
};

TEST_F(DlcListTest, ReadsDescriptorsNamedBySixteenHexDigitsOfEitherCase) {
    EXPECT_TRUE(list->scan_done()) << "before any scan";
    descriptor("0123456789ABCDEF", writer::dlc_descriptor("upper", "pack_u", 7));
    descriptor("fedcba9876543210", writer::dlc_descriptor("lower", "pack_l"));
    for (const char* name : {"0123456789abcde", "0123456789abcdef0", "0123456789abcdeg"})
        descriptor(name, writer::dlc_descriptor(name, "never"));
    // Lengths that run past the file's end: each descriptor is passed over on its own.
    std::string whole = writer::dlc_descriptor("cut", "pack_c");
    descriptor("00000000000000aa", whole.substr(0, whole.size() - 1));
    descriptor("00000000000000bb", whole.substr(0, 6));
    std::string huge = whole;
    huge[4] = '\xff';
    huge[7] = '\x7f';
    descriptor("00000000000000cc", huge);
    descriptor("00000000000000dd", writer::dlc_descriptor("", ""));

    test::LogCapture log;
    list->start_scan();
    wait_for_scan();
    EXPECT_EQ(results(), (std::vector<std::string>{"=", "lower=pack_l", "upper=pack_u"}));
    for (const char* name : {"aa", "bb", "cc"})
        EXPECT_TRUE(log.contains(std::string("dlc\\00000000000000") + name + "' is passed over"))
            << name;
}

TEST_F(DlcListTest, AMissingFolderGivesNoResults) {
    list->start_scan();
    wait_for_scan();
    EXPECT_TRUE(results().empty());
}

TEST_F(DlcListTest, ANewScanEmptiesTheOldResultsAndNoSecondScanStartsWhileOneRuns) {
    std::string path = directory / "dlc/00000000000000a1";
    descriptor("00000000000000a1", writer::dlc_descriptor("one", "first"));
    list->start_scan();
    wait_for_scan();
    ASSERT_EQ(results(), std::vector<std::string>{"one=first"});

    // The file queue is held, so the next scan stops at its first read.
    test::GatedFileSystem gate;
    i32 held = file_queue()->open(&gate, path.c_str());
    gate.entered.wait();
    list->start_scan();
    EXPECT_TRUE(results().empty()) << "emptied before the new scan reads anything";
    EXPECT_FALSE(list->scan_done());
    list->start_scan();
    gate.proceed.set();
    wait_for_scan();
    EXPECT_EQ(results(), std::vector<std::string>{"one=first"}) << "one scan appended once";
    file_queue()->wait(held);
    file_queue_take_stream(held);
    file_queue()->release(held);
}

TEST_F(DlcListTest, DestroyingTheListWaitsForItsScan) {
    descriptor("00000000000000a1", writer::dlc_descriptor("one", "first"));
    test::GatedFileSystem gate;
    i32 held = file_queue()->open(&gate, (directory / "dlc/00000000000000a1").c_str());
    gate.entered.wait();
    list->start_scan();
    std::thread release([&] { gate.proceed.set(); });
    list.reset();
    release.join();
    file_queue()->wait(held);
    file_queue_take_stream(held);
    file_queue()->release(held);
}

} // namespace
} // namespace korvalin
