/*
 * Exercises the memory allocator and the samples it lends: buffers can be borrowed only between
 * Commit and Decommit, an exhausted pool times out or waits, and a decommit ends the wait. Each
 * test builds its pool with MakeAllocator, commits it and borrows samples, whose release makes the
 * buffer available to the next GetBuffer. Sample state is checked both after its setters and after
 * the buffer has gone round once.
 */
#include <gtest/gtest.h>

#include <thread>

#include "dshow/streams.h"

namespace {

// The allocator comes back configured but not committed. EXPECT is used because the ASSERT macros
// return without a value and so cannot stand in a function that returns one.
CComPtr<IMemAllocator> MakeAllocator(LONG count, LONG size, LONG align = 1, LONG prefix = 0) {
  CComPtr<IMemAllocator> alloc;
  EXPECT_EQ(S_OK, CreateMemoryAllocator(&alloc));
  ALLOCATOR_PROPERTIES req{count, size, align, prefix}, actual{};
  EXPECT_EQ(S_OK, alloc->SetProperties(&req, &actual));
  return alloc;
}

TEST(Allocator, LendsBuffersOnlyWhileCommitted) {
  long objects = CUnknown::ObjectCount();
  {
    auto alloc = MakeAllocator(2, 100, 16, 8);
    CComPtr<IMediaSample> s;
    EXPECT_EQ(VFW_E_NOT_COMMITTED, alloc->GetBuffer(&s, nullptr, nullptr, 0));
    ASSERT_EQ(S_OK, alloc->Commit());
    CComPtr<IMediaSample> a, b, c;
    ASSERT_EQ(S_OK, alloc->GetBuffer(&a, nullptr, nullptr, 0));
    ASSERT_EQ(S_OK, alloc->GetBuffer(&b, nullptr, nullptr, 0));
    EXPECT_EQ(VFW_E_TIMEOUT, alloc->GetBuffer(&c, nullptr, nullptr, AM_GBF_NOWAIT));
    EXPECT_EQ(100, a->GetSize());
    EXPECT_EQ(VFW_E_BUFFER_OVERFLOW, a->SetActualDataLength(101));
    ALLOCATOR_PROPERTIES req{4, 10, 1, 0}, actual{};
    EXPECT_EQ(VFW_E_ALREADY_COMMITTED, alloc->SetProperties(&req, &actual));
    a.Release();
    ASSERT_EQ(S_OK, alloc->GetBuffer(&c, nullptr, nullptr, AM_GBF_NOWAIT));
    // Samples keep the allocator alive after its last outside reference.
    IMediaSample* held = c.Detach();
    // Two samples are still out at this point, so the pool can be freed only by the last of the
    // releases below.
    alloc->Decommit();
    alloc.Release();
    b.Release();
    held->Release();
  }
  EXPECT_EQ(objects, CUnknown::ObjectCount());
}

TEST(Allocator, DecommitWakesAWaitingThread) {
  auto alloc = MakeAllocator(1, 10);
  ASSERT_EQ(S_OK, alloc->Commit());
  CComPtr<IMediaSample> only;
  ASSERT_EQ(S_OK, alloc->GetBuffer(&only, nullptr, nullptr, 0));
  HRESULT waited = S_OK;
  std::thread waiter([&] {
    IMediaSample* s = nullptr;
    waited = alloc->GetBuffer(&s, nullptr, nullptr, 0);
    if (s) s->Release();
  });
  // The waiter either blocks and is woken by the decommit, or comes after it: both fail.
  alloc->Decommit();
  // The join also orders the thread's write to waited before the read below, so no lock is needed.
  waiter.join();
  EXPECT_EQ(VFW_E_NOT_COMMITTED, waited);
}

TEST(Sample, TimesAndFlagsFollowTheirSetters) {
  auto alloc = MakeAllocator(1, 10);
  ASSERT_EQ(S_OK, alloc->Commit());
  CComPtr<IMediaSample> s;
  ASSERT_EQ(S_OK, alloc->GetBuffer(&s, nullptr, nullptr, 0));
  REFERENCE_TIME start = 5, stop = 9;
  EXPECT_EQ(VFW_E_SAMPLE_TIME_NOT_SET, s->GetTime(&start, &stop));
  REFERENCE_TIME t0 = 100, t1 = 200;
  s->SetTime(&t0, nullptr);
  EXPECT_EQ(VFW_S_NO_STOP_TIME, s->GetTime(&start, &stop));
  EXPECT_EQ(100, start);
  s->SetTime(&t0, &t1);
  EXPECT_EQ(S_OK, s->GetTime(&start, &stop));
  EXPECT_EQ(200, stop);
  EXPECT_EQ(S_FALSE, s->IsSyncPoint());
  s->SetSyncPoint(TRUE);
  EXPECT_EQ(S_OK, s->IsSyncPoint());
  // A recycled sample starts without flags.
  s.Release();
  // The pool has one buffer, so this is the sample just released, and any flag or time it had kept
  // would show here.
  ASSERT_EQ(S_OK, alloc->GetBuffer(&s, nullptr, nullptr, 0));
  EXPECT_EQ(S_FALSE, s->IsSyncPoint());
  EXPECT_EQ(VFW_E_SAMPLE_TIME_NOT_SET, s->GetTime(&start, &stop));
}

}  // namespace
