#include "database/raster_table.h"

#include <algorithm>
#include <iterator>

#include "database/cached_raster.h"

namespace tessera {

namespace {

constexpr std::uint32_t kPrimes[] = {
    53ul,        97ul,        193ul,       389ul,       769ul,        1543ul,       3079ul,
    6151ul,      12289ul,     24593ul,     49157ul,     98317ul,      196613ul,     393241ul,
    786433ul,    1572869ul,   3145739ul,   6291469ul,   12582917ul,   25165843ul,   50331653ul,
    100663319ul, 201326611ul, 402653189ul, 805306457ul, 1610612741ul, 3221225473ul, 4294967291ul,
};

std::size_t PrimeFor(std::size_t n) {
  const auto* it = std::lower_bound(std::begin(kPrimes), std::end(kPrimes), n);
  return it == std::end(kPrimes) ? kPrimes[27] : *it;
}

}  // namespace

RasterTable::RasterTable() : buckets_(PrimeFor(100), nullptr) {}

RasterTable::~RasterTable() { Clear(); }

std::uint32_t RasterTable::Hash(const std::string& key) {
  std::uint32_t h = 0;
  for (char c : key) h = h * 31 + static_cast<std::uint32_t>(static_cast<std::int8_t>(c));
  return h;
}

void RasterTable::Reserve(std::size_t n) {
  const std::size_t wanted = PrimeFor(n);
  if (wanted <= buckets_.size()) return;
  std::vector<Node*> grown(wanted, nullptr);
  for (Node*& head : buckets_) {
    while (head != nullptr) {
      Node* node = head;
      head = node->next;
      Node*& target = grown[Hash(node->key) % wanted];
      node->next = target;
      target = node;
    }
  }
  buckets_.swap(grown);
}

RasterEntry* RasterTable::Find(const std::string& key) const {
  for (Node* n = buckets_[Hash(key) % buckets_.size()]; n != nullptr; n = n->next) {
    if (n->key == key) return n->entry.get();
  }
  return nullptr;
}

std::unique_ptr<RasterEntry>& RasterTable::FindOrInsert(const std::string& key) {
  Reserve(count_ + 1);
  Node*& head = buckets_[Hash(key) % buckets_.size()];
  for (Node* n = head; n != nullptr; n = n->next) {
    if (n->key == key) return n->entry;
  }
  head = new Node{key, nullptr, head};
  ++count_;
  return head->entry;
}

void RasterTable::VisitAndErase(
    const std::function<bool(std::unique_ptr<RasterEntry>& entry)>& visit) {
  for (Node*& head : buckets_) {
    Node** link = &head;
    while (*link != nullptr) {
      Node* node = *link;
      if (visit(node->entry)) {
        *link = node->next;
        delete node;
        --count_;
      } else {
        link = &node->next;
      }
    }
  }
}

void RasterTable::Visit(
    const std::function<void(const std::string& key, RasterEntry* entry)>& visit) const {
  for (Node* head : buckets_) {
    for (Node* n = head; n != nullptr; n = n->next) visit(n->key, n->entry.get());
  }
}

void RasterTable::Clear() {
  VisitAndErase([](std::unique_ptr<RasterEntry>&) { return true; });
}

}  // namespace tessera
