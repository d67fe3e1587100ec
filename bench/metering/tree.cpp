// Workload: an unbalanced binary search tree of SIZE pseudo-random keys:
// every node allocated with new, an in-order recursive walk, and a
// recursive release of every node with delete.
#include "harness.h"

namespace {

struct Node {
  uint64_t key;
  Node* left = nullptr;
  Node* right = nullptr;
  explicit Node(uint64_t k) : key(k) {}
};

void insert(Node*& root, uint64_t key) {
  Node** slot = &root;
  while (*slot != nullptr) slot = key < (*slot)->key ? &(*slot)->left : &(*slot)->right;
  *slot = new Node(key);
}

// Sum of key * rank over the in-order sequence, so that the order matters.
uint64_t walk(const Node* node, uint64_t& rank) {
  if (node == nullptr) return 0;
  uint64_t sum = walk(node->left, rank);
  sum += node->key * ++rank;
  return sum + walk(node->right, rank);
}

void release(Node* node) {
  if (node == nullptr) return;
  release(node->left);
  release(node->right);
  delete node;
}

}  // namespace

extern "C" uint64_t run_workload(uint64_t size) {
  BenchRandom random(3);
  Node* root = nullptr;
  for (uint64_t i = 0; i < size; ++i) insert(root, random.next());
  uint64_t checksum = 0;
  for (int pass = 0; pass < 4; ++pass) {
    uint64_t rank = 0;
    checksum = checksum * 31 + walk(root, rank);
  }
  release(root);
  return checksum;
}
