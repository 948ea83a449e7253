/*
 * Checks the run-time descriptions that DescOf gives for C++ types, and reading and writing values
 * through them. The records at the top of each group are the inputs: their field tables, nesting
 * and base classes are chosen to reach one property each, such as self-reference, mutual reference
 * or member offsets. Many checks compare addresses, since a type is expected to have a single
 * description that all others link to. The ring test depends on no other test touching its
 * records, because it is about the first request for a description arriving from several threads
 * together.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <typeindex>
#include <unordered_map>

#include "base/json/json.h"

namespace base::json {
namespace {

struct Item {
  std::string id;
  JOV_JSON_FIELDS(field(&Item::id, "id", "The item."))
};

// Holds a list of itself, so its description has to link back to itself before it is complete.
struct Node {
  std::string id;
  std::vector<Node> children;
  JOV_JSON_FIELDS(field(&Node::id, "id"), field(&Node::children, "children", omitempty))
};

// Has both hooks, so it is a codec that writes and reads; its JSON form is the bare integer.
struct OwnForm {
  int x = 0;
  void write_json(Writer& w) const { w.integer(x); }
  Error read_json(Reader& r) { return r.read(x); }
};

// With only the writing hook, its description has a write function and a null read function.
struct WriteOnly {
  void write_json(Writer& w) const { w.null(); }
};

// Neither fields nor hooks: the description is opaque, with both functions null.
struct NoForm {};

// Records declared for their schemas only: a field without a JSON form, or a
// list of such records, leaves the record without one.
struct HashMapOnly {
  std::unordered_map<std::string, int> counts;
  JOV_JSON_FIELDS(field(&HashMapOnly::counts, "counts"))
};
struct HashMapList {
  std::vector<HashMapOnly> lists;
  JOV_JSON_FIELDS(field(&HashMapList::lists, "lists"))
};

// One row per kind of type. The two flags say whether the write and read functions must be
// present, which is how a caller learns that a type has no JSON form.
TEST(DescOf, Shapes) {
  struct Case {
    const TypeDesc& desc;
    TypeKind kind;
    std::string label;
    bool writes, reads;
  };
  // An optional takes the label of what it holds, so the list of optional int32 reads "[]int32"; a
  // const type is described as the plain one.
  const Case cases[] = {
      {DescOf<bool>(), TypeKind::kBool, "bool", true, true},
      {DescOf<int8_t>(), TypeKind::kSigned, "int8", true, true},
      {DescOf<uint64_t>(), TypeKind::kUnsigned, "uint64", true, true},
      {DescOf<float>(), TypeKind::kFloat32, "float32", true, true},
      {DescOf<double>(), TypeKind::kFloat64, "float64", true, true},
      {DescOf<std::string>(), TypeKind::kString, "string", true, true},
      {DescOf<Bytes>(), TypeKind::kBytes, "[]uint8", true, true},
      {DescOf<Value>(), TypeKind::kValue, "Value", true, true},
      {DescOf<Raw>(), TypeKind::kRaw, "Raw", true, true},
      {DescOf<std::vector<std::optional<int32_t>>>(), TypeKind::kList, "[]int32", true, true},
      {DescOf<std::array<double, 3>>(), TypeKind::kArray, "[3]float64", true, true},
      {DescOf<std::map<int16_t, std::vector<std::string>>>(), TypeKind::kMap, "map[int16][]string", true, true},
      {DescOf<std::optional<Item>>(), TypeKind::kOptional, "Item", true, true},
      {DescOf<const Item>(), TypeKind::kRecord, "Item", true, true},
      {DescOf<OwnForm>(), TypeKind::kCodec, "OwnForm", true, true},
      {DescOf<WriteOnly>(), TypeKind::kCodec, "WriteOnly", true, false},
      {DescOf<NoForm>(), TypeKind::kOpaque, "NoForm", false, false},
      // Described for the schema generator, though there is no codec for it.
      {DescOf<std::unordered_map<std::string, int>>(), TypeKind::kMap, "map[string]int32", false, false},
      {DescOf<HashMapOnly>(), TypeKind::kRecord, "HashMapOnly", false, false},
      {DescOf<HashMapList>(), TypeKind::kRecord, "HashMapList", false, false},
      {DescOf<std::vector<HashMapOnly>>(), TypeKind::kList, "[]HashMapOnly", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.desc.kind, c.kind) << c.desc.name;
    EXPECT_EQ(c.desc.label(), c.label) << c.desc.name;
    EXPECT_EQ(c.desc.write != nullptr, c.writes) << c.desc.name;
    EXPECT_EQ(c.desc.read != nullptr, c.reads) << c.desc.name;
    // The zero test has to exist as soon as one direction does, as for WriteOnly, and be null for
    // types without a form.
    EXPECT_EQ(c.desc.is_zero != nullptr, c.writes || c.reads) << c.desc.name;
  }

  EXPECT_EQ(DescOf<int16_t>().bits, 16);
  EXPECT_EQ(DescOf<int16_t>().min, -32768);
  // The upper bound is compared as unsigned because the same member also has to hold the largest
  // uint64, while the lower bound is signed.
  EXPECT_EQ(DescOf<int16_t>().max, 32767u);
  EXPECT_EQ(DescOf<uint64_t>().max, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ((DescOf<std::array<double, 3>>().length), 3u);
  // Compares addresses, not contents: a key or element links to the same object that DescOf
  // returns for that type.
  EXPECT_EQ((DescOf<std::map<int16_t, bool>>().key), &DescOf<int16_t>());
  EXPECT_EQ((DescOf<std::optional<Item>>().elem), &DescOf<Item>());
  EXPECT_EQ(std::type_index(*DescOf<Item>().type), std::type_index(typeid(Item)));
  EXPECT_EQ(DescOf<Item>().name, base::TypeName<Item>());
}

TEST(DescOf, RecordFieldsAndSelfReference) {
  const TypeDesc& node = DescOf<Node>();
  ASSERT_EQ(node.fields.size(), 2u);
  EXPECT_EQ(node.fields[0].name, "id");
  // A null data pointer is asked for, which is stricter than an empty view.
  EXPECT_EQ(node.fields[0].description.data(), nullptr);  // none declared
  EXPECT_EQ(node.fields[1].flags, kOmitEmpty);
  // The list's element is the record itself.
  EXPECT_EQ(node.fields[1].type->elem, &node);
  EXPECT_EQ(DescOf<Item>().fields[0].description, "The item.");

  Node n{"a", {Node{"b", {}}}};
  EXPECT_EQ(*Marshal(node, &n), R"({"id":"a","children":[{"id":"b"}]})");
  Node back;
  // An Error is true when something failed, so success is the false case here.
  ASSERT_FALSE(Unmarshal(R"({"id":"x","children":[{"id":"y"}]})", node, &back));
  ASSERT_EQ(back.children.size(), 1u);
  EXPECT_EQ(back.children[0].id, "y");
  EXPECT_FALSE(node.is_zero(&n));
  // The cast makes the temporary an lvalue whose address can be taken; it lives until the end of
  // the full expression, long enough for the call.
  EXPECT_TRUE(node.is_zero(&(const Node&)Node{}));
}

// Records that hold each other through a list, a map and an optional: each
// description links to the others whichever is asked for first.
struct Dir;
// Comes before Dir is defined, which works because a vector may be declared with an incomplete
// element type. Dir holds File in an optional, which needs the complete type, so the two cannot
// change places.
struct File {
  std::string name;
  std::vector<Dir> parents;
  JOV_JSON_FIELDS(field(&File::name, "name"), field(&File::parents, "parents", omitempty))
};
struct Dir {
  std::string name;
  std::map<std::string, File> files;
  std::optional<File> first;
  std::vector<Dir> subdirs;
  JOV_JSON_FIELDS(field(&Dir::name, "name"), field(&Dir::files, "files", omitempty),
                  field(&Dir::first, "first", omitempty), field(&Dir::subdirs, "subdirs", omitempty))
};

TEST(DescOf, RecordsThatHoldEachOther) {
  const TypeDesc& file = DescOf<File>();
  const TypeDesc& dir = DescOf<Dir>();
  ASSERT_EQ(file.fields.size(), 2u);
  ASSERT_EQ(dir.fields.size(), 4u);
  EXPECT_EQ(file.fields[1].type, &DescOf<std::vector<Dir>>());
  EXPECT_EQ(file.fields[1].type->elem, &dir);
  EXPECT_EQ(dir.fields[1].type->kind, TypeKind::kMap);
  EXPECT_EQ(dir.fields[1].type->key, &DescOf<std::string>());
  EXPECT_EQ(dir.fields[1].type->elem, &file);
  EXPECT_EQ(dir.fields[2].type->elem, &file);
  // Both fields are vectors of Dir, declared in different records, and must share one description.
  EXPECT_EQ(dir.fields[3].type, file.fields[1].type);
  EXPECT_EQ(dir.fields[2].type->label(), "File");
  EXPECT_EQ(dir.fields[1].type->label(), "map[string]File");

  // Empty lists, maps and optionals are left out at every level, so only the filled members show
  // in the text below.
  Dir d{"root", {{"a", File{"a", {Dir{"up", {}, {}, {}}}}}}, File{"b", {}}, {Dir{"sub", {}, {}, {}}}};
  const std::string text =
      R"({"name":"root","files":{"a":{"name":"a","parents":[{"name":"up"}]}},"first":{"name":"b"},)"
      R"("subdirs":[{"name":"sub"}]})";
  EXPECT_EQ(*Marshal(d), text);
  Dir back;
  ASSERT_FALSE(Unmarshal(text, back));
  EXPECT_EQ(*Marshal(back), text);
  ASSERT_EQ(back.files.at("a").parents.size(), 1u);
  EXPECT_EQ(back.files.at("a").parents[0].name, "up");
}

// Records in a ring, each holding the next and the one three on; no other
// test asks for them, so the threads below are the first to. Enough of them
// that making them all takes a while, so that threads overlap.
constexpr int kRingSize = 64;
// The modulo closes the ring (63 is followed by 0, and its skip leads to 2) and also keeps the
// number of template instantiations finite.
template <int N>
struct Ring {
  std::string id;
  std::vector<Ring<(N + 1) % kRingSize>> next;
  std::vector<Ring<(N + 3) % kRingSize>> skip;
  JOV_JSON_FIELDS(field(&Ring::id, "id"), field(&Ring::next, "next", omitempty),
                  field(&Ring::skip, "skip", omitempty))
};

template <int... N>
constexpr std::array<const TypeDesc& (*)(), sizeof...(N)> RingDescs(std::integer_sequence<int, N...>) {
  // Takes addresses only. No description is requested until a thread calls one of the functions.
  return {&DescOf<Ring<N>>...};
}

TEST(DescOf, FirstAskedForFromManyThreadsAtOnce) {
  constexpr auto kRing = RingDescs(std::make_integer_sequence<int, kRingSize>{});
  constexpr int kThreads = 16;
  // Threads spin rather than sleep until all have started, so that those
  // running when the last arrives ask at the same moment.
  std::atomic<int> arrived{0};
  // Each thread writes only its own element, so no lock is needed; the faults are turned into test
  // failures after the join.
  std::vector<const TypeDesc*> got(kThreads);
  std::vector<std::string> faults(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      arrived.fetch_add(1);
      while (arrived.load() < kThreads) {
      }
      // Entries are spread out: with 64 records and 16 threads, thread t starts at record 4t, so
      // threads enter the ring at different places.
      const TypeDesc& entry = kRing[t * kRingSize / kThreads]();
      got[t] = &entry;
      // Whatever the entry reaches must be whole already, though another
      // thread may be the one that made it.
      std::vector<const TypeDesc*> todo{&entry};
      std::set<const TypeDesc*> seen;
      while (!todo.empty()) {
        const TypeDesc* d = todo.back();
        todo.pop_back();
        // The graph is cyclic; without this set the walk would not end.
        if (!seen.insert(d).second) continue;
        if (d->name.empty() || d->type == nullptr || d->write == nullptr || d->read == nullptr) {
          faults[t] += "unfilled description reached; ";
          continue;
        }
        if (d->kind == TypeKind::kList) todo.push_back(d->elem);
        if (d->kind == TypeKind::kRecord) {
          if (d->fields.size() != 3 || d->fields[0].name != "id" || d->fields[2].name != "skip")
            faults[t] += "wrong fields of " + std::string(d->name) + "; ";
          for (const FieldDesc& f : d->fields) todo.push_back(f.type);
        }
      }
      // 129 in all: 64 records, 64 list types and the string. The next of one record and the skip
      // of another name the same list type, so lists are not counted twice per record.
      if (seen.size() != 2 * kRingSize + 1) faults[t] += "reached " + std::to_string(seen.size()) + " descriptions; ";
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(faults[t], "") << "thread " << t;
    // Asks again after the race: each thread must have got the lasting description, not a copy of
    // its own.
    EXPECT_EQ(got[t], &kRing[t * kRingSize / kThreads]()) << "thread " << t;
  }
  EXPECT_EQ(DescOf<Ring<0>>().fields[1].type->elem, &DescOf<Ring<1>>());
  EXPECT_EQ(DescOf<Ring<0>>().fields[2].type->elem, &DescOf<Ring<3>>());

  // The nested types follow the links: next of 0 is 1, and skip of 1 is 4.
  Ring<0> r{"a", {Ring<1>{"b", {}, {Ring<4>{"c", {}, {}}}}}, {}};
  const std::string text = R"({"id":"a","next":[{"id":"b","skip":[{"id":"c"}]}]})";
  EXPECT_EQ(*Marshal(r), text);
  Ring<0> back;
  ASSERT_FALSE(Unmarshal(text, back));
  EXPECT_EQ(*Marshal(back), text);
}

// Members declared in base classes sit at the base's offset in the record;
// a record's table reaches them there, through embedded records too.
struct Pad {
  // Has no JSON fields. It takes up room ahead of Named in Placed, so that ignoring a base's
  // offset would reach the wrong bytes.
  double pad = 0;
};
struct Named {
  std::string name;
  int32_t rank = 0;
};
// The pointers to name and rank are relative to Named, so the table has to add where Named sits
// inside Placed. Keys are written in the order of the table, not of the layout.
struct Placed : Pad, Named {
  std::vector<int32_t> at;
  Item item;
  JOV_JSON_FIELDS(field(&Placed::at, "at"), field(&Named::name, "name"), embed(&Placed::item),
                  field(&Named::rank, "rank", omitzero))
};
// Embeds a record that itself embeds one, so the id is reached by adding two offsets and appears
// as a key of the outermost object.
struct Outer {
  bool flag = false;
  Placed placed;
  JOV_JSON_FIELDS(field(&Outer::flag, "flag"), embed(&Outer::placed))
};

TEST(DescOf, OffsetsOfBaseAndEmbeddedMembers) {
  Outer o;
  o.flag = true;
  o.placed.at = {1, 2};
  o.placed.name = "n";
  o.placed.item.id = "i";
  o.placed.rank = 3;
  EXPECT_EQ(*Marshal(o), R"({"flag":true,"at":[1,2],"name":"n","id":"i","rank":3})");
  Outer back;
  ASSERT_FALSE(Unmarshal(R"({"rank":4,"id":"j","name":"m","at":[5],"flag":true})", back));
  EXPECT_TRUE(back.flag);
  EXPECT_EQ(back.placed.at, std::vector<int32_t>{5});
  EXPECT_EQ(back.placed.name, "m");
  EXPECT_EQ(back.placed.item.id, "j");
  EXPECT_EQ(back.placed.rank, 4);
  // Still zero, so none of the reads landed in the neighbouring base.
  EXPECT_EQ(back.placed.pad, 0);
}

// A type whose read_json reads its declared fields into a fresh value.
struct Fresh {
  std::string a;
  std::string b;
  int reads = 0;
  Error read_json(Reader& r);
  JOV_JSON_FIELDS(field(&Fresh::a, "a"), field(&Fresh::b, "b", omitempty))
};

Error Fresh::read_json(Reader& r) {
  Fresh fresh;
  // Going through the field table keeps this from calling itself. On failure it returns before
  // *this is touched.
  if (Error err = ReadFields(r, fresh)) return err;
  // The count must be carried over by hand, as the assignment below replaces the whole object.
  fresh.reads = reads + 1;
  *this = std::move(fresh);
  return {};
}

TEST(ReadFields, ReadsTheDeclaredFieldsNotTheTypesOwnReader) {
  Fresh f;
  f.b = "old";
  ASSERT_FALSE(Unmarshal(R"({"a":"x"})", f));
  EXPECT_EQ(f.a, "x");
  EXPECT_EQ(f.b, "");  // the fresh value's, not the old one
  EXPECT_EQ(f.reads, 1);
  EXPECT_EQ(*Marshal(f), R"({"a":"x"})");  // no write_json: the fields
  Error err = Unmarshal(R"({"a":1})", f);
  // Null when the error is of another kind; the wrong JSON type has to surface as a TypeError that
  // names the field and the expected type.
  const auto* te = As<TypeError>(err);
  ASSERT_NE(te, nullptr) << err.message();
  EXPECT_EQ(te->field(), "a");
  EXPECT_EQ(te->type(), "string");
}

}  // namespace
}  // namespace base::json
