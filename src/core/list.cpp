/*
 * Runs the circular list on two process-wide caches, one for entries and one for heads, which all
 * lists share. Both insertions go through one splice before a given entry, and since the sentinel
 * closes the ring, neither insertion nor deletion needs an empty-list case. A search leaves its
 * position in the list's cursor, and list_add_cur depends on it, so the cursor must not move
 * between the two calls.
 */
#include "core/list.h"

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define VELK_LIST_NO_CACHE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELK_LIST_NO_CACHE 1
#endif
#endif

namespace {

// Freed entries and heads are kept for reuse (up to a bound), so that the
// many short-lived lists of entry reading and hashing do not go through the
// allocator for every element. Processes have no threads.
template <typename T>
struct node_cache {
#ifdef VELK_LIST_NO_CACHE
    static constexpr int KEEP = 0;  // let the sanitizer see every use after free
#else
    static constexpr int KEEP = 4096;
#endif
    // Overlaid on the storage of a destroyed T, so the cache needs no memory of its own; the size
    // and alignment asserts ensure it fits.
    struct link {
        link* next;
    };
    static_assert(sizeof(T) >= sizeof(link));
    link* head = nullptr;
    int count = 0;

    static_assert(alignof(T) >= alignof(link));

    // Reused or new, the T is default-initialised: its plain fields hold nothing defined, so the
    // caller must set each one.
    T* take() {
        if (head == nullptr) return new (std::nothrow) T;
        link* l = head;
        head = l->next;
        count--;
        l->~link();
        return new (static_cast<void*>(l)) T;
    }
    void give(T* p) {
        if (count >= KEEP) {
            delete p;
            return;
        }
        p->~T();
        head = new (static_cast<void*>(p)) link{head};
        count++;
    }
};

node_cache<list_entry>& entry_cache() {
    static node_cache<list_entry> c;
    return c;
}
node_cache<list_head>& head_cache() {
    static node_cache<list_head> c;
    return c;
}

}  // namespace

list_head* list_init(std::uintptr_t user_data, list_compare_fn compare,
                     list_free_fn free_data, list_free_fn free_user) {
    list_head* l = head_cache().take();
    if (l == nullptr) return nullptr;
    l->sentinel.next = l->sentinel.prev = &l->sentinel;
    l->sentinel.data = 0;
    l->cur = &l->sentinel;
    l->count = 0;
    l->user_data = user_data;
    l->compare = compare;
    l->free_data = free_data;
    l->free_user = free_user;
    return l;
}

static list_entry* insert_before(list_head* l, list_entry* at, std::uintptr_t data) {
    list_entry* e = entry_cache().take();
    if (e == nullptr) return nullptr;
    e->data = data;
    e->next = at;
    e->prev = at->prev;
    at->prev->next = e;
    at->prev = e;
    l->count++;
    return e;
}

// The head's predecessor is the last entry, so inserting before the head appends.
list_entry* list_add_tail(list_head* l, std::uintptr_t data) {
    return insert_before(l, l->head(), data);
}

list_entry* list_add_cur(list_head* l, std::uintptr_t data) {
    return insert_before(l, l->cur, data);
}

// With entries 3 and 7 and key 5, the walk passes 3 and stops at 7; list_add_cur then yields 3, 5,
// 7.
list_entry* list_find(list_head* l, std::uintptr_t key) {
    for (l->cur = l->first(); l->cur != l->head(); l->cur = l->cur->next) {
        if (l->compare != nullptr) {
            int c = l->compare(l->cur->data, key);
            if (c == 0) return l->cur;
            if (c > 0) return nullptr;
        } else {
            // Only the low 32 bits take part in this comparison.
            auto d = static_cast<std::uint32_t>(l->cur->data);
            auto k = static_cast<std::uint32_t>(key);
            if (d == k) return l->cur;
            if (k < d) return nullptr;
        }
    }
    return nullptr;
}

void list_delete(list_head* l, list_entry* e) {
    if (l->free_data != nullptr) l->free_data(e->data);
    // Moves the cursor off the entry before its block can be reused; deleting the last entry
    // leaves it on the head.
    if (l->cur == e) l->cur = e->next;
    e->prev->next = e->next;
    e->next->prev = e->prev;
    l->count--;
    entry_cache().give(e);
}

void list_free(list_head* l) {
    if (l == nullptr) return;
    while (l->first() != l->head()) list_delete(l, l->first());
    // Runs after the last free_data call, so the user data outlives the entries.
    if (l->free_user != nullptr) l->free_user(l->user_data);
    head_cache().give(l);
}
