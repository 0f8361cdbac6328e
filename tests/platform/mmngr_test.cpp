/*
 * Allocates buffers through the memory manager's C calls and checks the result from the
 * simulator's side, where a buffer can be found by physical address or by exported descriptor.
 * Each successful allocation has to be freed by id, because the simulated pool and its live count
 * are shared by the whole process. The failure cases expect any code other than R_MM_OK, not a
 * particular one.
 */
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "platform/mmngr/mmngr.h"
#include "platform/mmngr/mmngr_registry.h"

namespace {

struct Buffer {
    MMNGR_ID id = 0;
    unsigned int phys = 0;
    void* cpu = nullptr;
};

Buffer allocate(size_t size) {
    Buffer b;
    EXPECT_EQ(mmngr_alloc_in_user_ext(&b.id, size, &b.phys, &b.cpu, 5, nullptr), R_MM_OK);
    return b;
}

TEST(Mmngr, AllocationsAreResolvableByAddressAndDescriptor) {
    const size_t before = mmngr_sim::live_count();
    Buffer a = allocate(614400);
    ASSERT_NE(a.cpu, nullptr);
    EXPECT_GE(a.phys, mmngr_sim::kPoolBase);
    std::memset(a.cpu, 0x5A, 614400);

    auto mapping = mmngr_sim::by_phys(a.phys + 100, 1000);
    ASSERT_TRUE(mapping);
    EXPECT_EQ(mapping->cpu[100], 0x5A);
    // Ten bytes remain from this start, so a length of 11 ends one byte outside the buffer.
    EXPECT_FALSE(mmngr_sim::by_phys(a.phys + 614400 - 10, 11)) << "a range running past the end";

    MMNGR_ID export_id = 0;
    int dmabuf = -1;
    ASSERT_EQ(mmngr_export_start_in_user_ext(&export_id, 614400, a.phys, &dmabuf, nullptr), R_MM_OK);
    ASSERT_GE(dmabuf, 0);
    // The copy has a different number, so the lookup has to recognise the underlying object, not
    // the integer.
    const int duplicate = ::dup(dmabuf);
    auto through_fd = mmngr_sim::by_dmabuf(duplicate);
    ASSERT_TRUE(through_fd);
    EXPECT_EQ(through_fd->phys, a.phys);
    ::close(duplicate);

    EXPECT_EQ(mmngr_flush(a.id, 0, 614400), R_MM_OK);
    EXPECT_NE(mmngr_flush(a.id, 1, 614400), R_MM_OK);
    EXPECT_NE(mmngr_flush(a.id + 1000, 0, 1), R_MM_OK);

    EXPECT_EQ(mmngr_free_in_user_ext(a.id), R_MM_OK);
    EXPECT_NE(mmngr_free_in_user_ext(a.id), R_MM_OK);
    EXPECT_EQ(mmngr_sim::live_count(), before);
    EXPECT_FALSE(mmngr_sim::by_phys(a.phys, 1));
    EXPECT_FALSE(mmngr_sim::by_dmabuf(dmabuf)) << "the exported descriptor is released with the buffer";
}

TEST(Mmngr, RangesNeverOverlapAndFreedSpaceIsReused) {
    Buffer a = allocate(0x10000);
    Buffer b = allocate(0x10000);
    // Expects b above a, so that freeing a leaves a gap below b for c to fill.
    EXPECT_GE(b.phys, a.phys + 0x10000);
    ASSERT_EQ(mmngr_free_in_user_ext(a.id), R_MM_OK);
    Buffer c = allocate(0x8000);
    EXPECT_EQ(c.phys, a.phys);
    mmngr_free_in_user_ext(b.id);
    mmngr_free_in_user_ext(c.id);
}

TEST(Mmngr, BadArgumentsFail) {
    MMNGR_ID id = 0;
    unsigned int phys = 0;
    // Starts non-null so that the null check below proves the failed call cleared it.
    void* cpu = reinterpret_cast<void*>(1);
    EXPECT_NE(mmngr_alloc_in_user_ext(&id, 0, &phys, &cpu, 5, nullptr), R_MM_OK);
    EXPECT_EQ(cpu, nullptr);
    int fd = -1;
    EXPECT_NE(mmngr_export_start_in_user_ext(&id, 16, 0x1234, &fd, nullptr), R_MM_OK);
}

}  // namespace
