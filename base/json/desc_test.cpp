#include <gtest/gtest.h>

#include <typeindex>
#include <unordered_map>

#include "base/json/json.h"

namespace base::json {
namespace {

struct Item {
  std::string id;
  JOV_JSON_FIELDS(field(&Item::id, "id", "The item."))
};

struct Node {
  std::string id;
  std::vector<Node> children;
  JOV_JSON_FIELDS(field(&Node::id, "id"), field(&Node::children, "children", omitempty))
};

struct OwnForm {
  int x = 0;
  void write_json(Writer& w) const { w.integer(x); }
  Error read_json(Reader& r) { return r.read(x); }
};

struct WriteOnly {
  void write_json(Writer& w) const { w.null(); }
};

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

TEST(DescOf, Shapes) {
  struct Case {
    const TypeDesc& desc;
    TypeKind kind;
    std::string label;
    bool writes, reads;
  };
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
    EXPECT_EQ(c.desc.is_zero != nullptr, c.writes || c.reads) << c.desc.name;
  }

  EXPECT_EQ(DescOf<int16_t>().bits, 16);
  EXPECT_EQ(DescOf<int16_t>().min, -32768);
  EXPECT_EQ(DescOf<int16_t>().max, 32767u);
  EXPECT_EQ(DescOf<uint64_t>().max, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ((DescOf<std::array<double, 3>>().length), 3u);
  EXPECT_EQ((DescOf<std::map<int16_t, bool>>().key), &DescOf<int16_t>());
  EXPECT_EQ((DescOf<std::optional<Item>>().elem), &DescOf<Item>());
  EXPECT_EQ(std::type_index(*DescOf<Item>().type), std::type_index(typeid(Item)));
  EXPECT_EQ(DescOf<Item>().name, base::TypeName<Item>());
}

TEST(DescOf, RecordFieldsAndSelfReference) {
  const TypeDesc& node = DescOf<Node>();
  ASSERT_EQ(node.fields.size(), 2u);
  EXPECT_EQ(node.fields[0].name, "id");
  EXPECT_EQ(node.fields[0].description.data(), nullptr);  // none declared
  EXPECT_EQ(node.fields[1].flags, kOmitEmpty);
  // The list's element is the record itself.
  EXPECT_EQ(node.fields[1].type->elem, &node);
  EXPECT_EQ(DescOf<Item>().fields[0].description, "The item.");

  Node n{"a", {Node{"b", {}}}};
  EXPECT_EQ(*Marshal(node, &n), R"({"id":"a","children":[{"id":"b"}]})");
  Node back;
  ASSERT_FALSE(Unmarshal(R"({"id":"x","children":[{"id":"y"}]})", node, &back));
  ASSERT_EQ(back.children.size(), 1u);
  EXPECT_EQ(back.children[0].id, "y");
  EXPECT_FALSE(node.is_zero(&n));
  EXPECT_TRUE(node.is_zero(&(const Node&)Node{}));
}

// Members declared in base classes sit at the base's offset in the record;
// a record's table reaches them there, through embedded records too.
struct Pad {
  double pad = 0;
};
struct Named {
  std::string name;
  int32_t rank = 0;
};
struct Placed : Pad, Named {
  std::vector<int32_t> at;
  Item item;
  JOV_JSON_FIELDS(field(&Placed::at, "at"), field(&Named::name, "name"), embed(&Placed::item),
                  field(&Named::rank, "rank", omitzero))
};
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
  if (Error err = ReadFields(r, fresh)) return err;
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
  const auto* te = As<TypeError>(err);
  ASSERT_NE(te, nullptr) << err.message();
  EXPECT_EQ(te->field(), "Fresh.a");
  EXPECT_EQ(te->type(), "string");
}

}  // namespace
}  // namespace base::json
