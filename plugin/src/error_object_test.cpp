/*
 * Follows a static-message error object through its operations table while counting heap blocks.
 * The replaced global operator new and delete go through record_alloc and record_free, which keep
 * the map behind g_live up to date while g_recording is set. The fixture points g_live at its own
 * map and records during the test body, so live_ lists the blocks allocated there and not yet
 * freed. Each test builds an error with make_static_error, calls through e->ops, and compares
 * pointers, text or live_ with what is expected.
 */
#include "plugin/src/error_object.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

// This executable's global allocator records live blocks, so that the
// tests can see what each operation allocates and frees.
namespace {
// Size and alignment as the caller asked for them, before record_alloc adjusts either for
// posix_memalign.
struct Block {
  size_t size;
  size_t align;
};
bool g_recording = false;
std::map<void*, Block>* g_live = nullptr;

void* record_alloc(size_t size, size_t align) {
  void* p = nullptr;
  // posix_memalign rejects an alignment below pointer size, so smaller ones are raised: with
  // 8-byte pointers, 4 becomes 8. A request for 0 bytes becomes 1, so that it still yields a block
  // with its own address.
  if (posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, size == 0 ? 1 : size) != 0) throw std::bad_alloc();
  if (g_recording) {
    g_recording = false;  // the map's own nodes are not recorded
    (*g_live)[p] = Block{size, align};
    g_recording = true;
  }
  return p;
}
void record_free(void* p) {
  if (p == nullptr) return;
  if (g_recording) {
    g_recording = false;
    // A block allocated before recording began is not in the map, and erasing an absent key does
    // nothing. With the flag off, deleting the map's node does not re-enter this branch.
    g_live->erase(p);
    g_recording = true;
  }
  std::free(p);
}
}  // namespace

void* operator new(size_t size) { return record_alloc(size, __STDCPP_DEFAULT_NEW_ALIGNMENT__); }
void* operator new(size_t size, std::align_val_t a) { return record_alloc(size, static_cast<size_t>(a)); }
void operator delete(void* p) noexcept { record_free(p); }
void operator delete(void* p, size_t) noexcept { record_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { record_free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { record_free(p); }

namespace zor::plugin {
namespace {

// The lambda captures nothing and so converts to a plain function pointer; the output string
// travels as its context. Appending lets a formatter deliver its text in several pieces.
std::string collect(void (*format)(const void*, abi::TextSink, void*), const void* payload) {
  std::string out;
  format(payload, [](void* ctx, const char* bytes, size_t n) { static_cast<std::string*>(ctx)->append(bytes, n); },
         &out);
  return out;
}

constexpr std::string_view kMessage = "This algorithm is no longer compatible.";

class ErrorObjectTest : public testing::Test {
 protected:
  void SetUp() override {
    g_live = &live_;
    g_recording = true;
  }
  void TearDown() override {
    // Recording stops before the pointer is cleared, because the allocator dereferences g_live
    // whenever the flag is set.
    g_recording = false;
    g_live = nullptr;
  }
  std::map<void*, Block> live_;
};

TEST_F(ErrorObjectTest, RecordHoldsTheStaticTextAndNoStackTrace) {
  abi::ErrorObject* e = make_static_error(kMessage);
  ASSERT_EQ(live_.size(), 1u);
  EXPECT_EQ(live_.begin()->first, e);
  EXPECT_EQ(live_.begin()->second.size, 72u);
  EXPECT_EQ(e->ops, &kStaticErrorOps);
  EXPECT_EQ(e->payload.bytes, kMessage.data()) << "the text must not be copied";
  EXPECT_EQ(e->payload.length, 39u);
  const abi::StackTrace none{};
  EXPECT_EQ(std::memcmp(&e->stack_trace, &none, sizeof none), 0);
  e->ops->release(e);
  EXPECT_TRUE(live_.empty());
}

TEST_F(ErrorObjectTest, AsErrorDisplaysTheTextAndDebugQuotesIt) {
  abi::ErrorObject* e = make_static_error("say \"hi\"\n");
  const abi::DynError view = e->ops->as_error(e);
  EXPECT_EQ(view.payload, &e->payload);
  EXPECT_EQ(collect(view.table->display, view.payload), "say \"hi\"\n");
  EXPECT_EQ(collect(view.table->debug, view.payload), "\"say \\\"hi\\\"\\n\"");
  EXPECT_EQ(live_.size(), 1u) << "a view allocates nothing";
  e->ops->release(e);
  EXPECT_TRUE(live_.empty());
}

TEST_F(ErrorObjectTest, IntoBoxedErrorMovesThePayloadAndFreesTheRecord) {
  abi::ErrorObject* e = make_static_error(kMessage);
  const abi::DynError boxed = e->ops->into_boxed_error(e);
  ASSERT_EQ(live_.size(), 1u);
  EXPECT_EQ(live_.count(e), 0u) << "the record is freed";
  // at() throws unless the payload starts a block of its own. The delete operators above ignore
  // size and alignment, so the table's values have to be compared with the recorded request here.
  const Block block = live_.at(boxed.payload);
  EXPECT_EQ(block.size, boxed.table->size);
  EXPECT_EQ(block.align, boxed.table->align);
  EXPECT_EQ(boxed.table->size, sizeof(abi::StaticMessage));
  EXPECT_EQ(collect(boxed.table->display, boxed.payload), kMessage);
  // The holder drops the payload in place, then frees it by size and alignment.
  boxed.table->drop(boxed.payload);
  ::operator delete(boxed.payload, boxed.table->size, std::align_val_t(boxed.table->align));
  EXPECT_TRUE(live_.empty());
}

TEST_F(ErrorObjectTest, PayloadByTypeAnswersOnlyForItsOwnType) {
  abi::ErrorObject* e = make_static_error(kMessage);
  EXPECT_EQ(e->ops->payload_by_type(e, kStaticMessageTypeId), &e->payload);
  // These ids match in one half, have the halves swapped, or are zero, so a lookup that compared
  // just one half would be caught.
  for (const abi::TypeId128 other : {abi::TypeId128{kStaticMessageTypeId.low, ~kStaticMessageTypeId.high},
                                     abi::TypeId128{~kStaticMessageTypeId.low, kStaticMessageTypeId.high},
                                     abi::TypeId128{kStaticMessageTypeId.high, kStaticMessageTypeId.low},
                                     abi::TypeId128{0, 0}}) {
    EXPECT_EQ(e->ops->payload_by_type(e, other), nullptr) << std::hex << other.low << " " << other.high;
  }
  e->ops->release(e);
}

TEST_F(ErrorObjectTest, ReleaseKeepPayloadFreesOnlyTheRecord) {
  abi::ErrorObject* e = make_static_error(kMessage);
  // The reader takes the payload out first, as into_boxed_error's callers do.
  const abi::StaticMessage taken = *static_cast<abi::StaticMessage*>(e->ops->payload_by_type(e, kStaticMessageTypeId));
  e->ops->release_keep_payload(e);
  EXPECT_TRUE(live_.empty());
  EXPECT_EQ(std::string_view(taken.bytes, taken.length), kMessage);
}


}  // namespace
}  // namespace zor::plugin
