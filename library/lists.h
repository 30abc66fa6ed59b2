// CLinkList: the library's doubly linked list of element pointers.
//
// The list never owns its elements: owners create them and delete them before
// removing their nodes. The list owns its nodes only and releases them when it
// is destroyed. One built-in cursor supports one iteration at a time:
//
//   for (T* e = list.First(); e; e = list.Next()) { ... }
//
// To drop elements while iterating: take CurrentData(), call RemoveCurrent(),
// delete the element and continue with Next().
//
// Get() counts from 0, erase() from 1.
#ifndef ZEP_LIBRARY_LISTS_H
#define ZEP_LIBRARY_LISTS_H

#include <cstdint>
#include <new>

template <class T>
struct CListNode {
    T* data = nullptr;
    CListNode<T>* next = nullptr;
    CListNode<T>* previous = nullptr;
};

template <class T>
class CLinkList {
  public:
    CLinkList() = default;
    ~CLinkList() { destroy(); }

    // Copying would share (and later double-release) nodes.
    CLinkList(const CLinkList&) = delete;
    CLinkList& operator=(const CLinkList&) = delete;

    CLinkList(CLinkList&& other) noexcept { TakeFrom(other); }
    CLinkList& operator=(CLinkList&& other) noexcept {
        if (this != &other) {
            destroy();
            TakeFrom(other);
        }
        return *this;
    }

    int size() const { return count; }
    bool empty() const { return count == 0; }
    CListNode<T>* Front() const { return first; }
    CListNode<T>* Back() const { return last; }
    // Counts every change of the list's nodes or of the pointers they hold, so that an
    // owner can tell whether something it derived from the list is still current.
    std::uint64_t Changes() const { return changes; }

    // Makes the node hold e instead of its element.
    void Set(CListNode<T>* node, T* e) {
        if (!node) return;
        node->data = e;
        ++changes;
    }

    // Appends a node holding e and returns it; null (and the list unchanged) when no memory
    // for the node could be had.
    CListNode<T>* push_back(T* e) {
        auto* node = new (std::nothrow) CListNode<T>;
        if (!node) return nullptr;
        node->data = e;
        node->previous = last;
        if (last)
            last->next = node;
        else
            first = node;
        last = node;
        ++count;
        ++changes;
        return node;
    }

    // Inserts a node holding e at the front and returns it; null as push_back.
    CListNode<T>* push_front(T* e) {
        auto* node = new (std::nothrow) CListNode<T>;
        if (!node) return nullptr;
        node->data = e;
        node->next = first;
        if (first)
            first->previous = node;
        else
            last = node;
        first = node;
        ++count;
        ++changes;
        return node;
    }

    // Releases the last node (not its element). Nothing on an empty list.
    void pop_back() { remove(last, true); }

    // Removes every node holding exactly the pointer e (only the first such
    // node when first_only). Removed nodes are always released: a removed node
    // is unreachable by the caller, so keeping it would only leak it.
    void remove(T* e, bool first_only = false, bool release_nodes = true) {
        (void)release_nodes;
        CListNode<T>* node = first;
        while (node) {
            CListNode<T>* following = node->next;
            if (node->data == e) {
                remove(node, true);
                if (first_only) break;
            }
            node = following;
        }
    }

    // Unlinks a node of this list; releases it when release is set, otherwise
    // the caller takes it over. A null node does nothing.
    void remove(CListNode<T>* node, bool release) {
        if (!node) return;
        if (node->previous)
            node->previous->next = node->next;
        else
            first = node->next;
        if (node->next)
            node->next->previous = node->previous;
        else
            last = node->previous;
        --count;
        ++changes;
        // Other removals leave the cursor alone; a cursor on this node would
        // dangle, so it drops off the list instead.
        if (cursor == node) cursor = nullptr;
        if (release) {
            delete node;
        } else {
            node->next = nullptr;
            node->previous = nullptr;
        }
    }

    // Removes and releases the node at 1-based position pos. Returns the node
    // that followed it, or the one before when the last node went (null when
    // the list became empty). Null and no change for a position out of range.
    CListNode<T>* erase(int pos) {
        if (pos < 1 || pos > count) return nullptr;
        CListNode<T>* node = first;
        for (int i = 1; i < pos; ++i) node = node->next;
        CListNode<T>* result = node->next ? node->next : node->previous;
        remove(node, true);
        return result;
    }

    // Releases every node (never the elements) and resets the cursor.
    void destroy() {
        CListNode<T>* node = first;
        while (node) {
            CListNode<T>* following = node->next;
            delete node;
            node = following;
        }
        count = 0;
        first = last = cursor = nullptr;
        restart = false;
        ++changes;
    }

    // Element at 0-based index, or null when out of range.
    T* Get(int index) const {
        if (index < 0 || index >= count) return nullptr;
        CListNode<T>* node = first;
        for (int i = 0; i < index; ++i) node = node->next;
        return node->data;
    }

    // Every node holding from gets to instead.
    void Switch(T* from, T* to) {
        for (CListNode<T>* node = first; node; node = node->next)
            if (node->data == from) node->data = to;
        ++changes;
    }

    T* First() {
        cursor = first;
        restart = false;
        return cursor ? cursor->data : nullptr;
    }

    T* Next() {
        if (restart) {
            cursor = first;
            restart = false;
        } else if (cursor) {
            cursor = cursor->next;
        }
        return cursor ? cursor->data : nullptr;
    }

    T* CurrentData() const {
        CListNode<T>* node = CurrentNode();
        return node ? node->data : nullptr;
    }

    void ChangeCurrent(T* e) {
        if (CListNode<T>* node = CurrentNode()) Set(node, e);
    }

    // Releases the node under the cursor (not its element) so that the next
    // Next() yields the element that followed it. Nothing without a cursor.
    void RemoveCurrent() {
        CListNode<T>* node = CurrentNode();
        if (!node) return;
        if (node->previous) {
            CListNode<T>* before = node->previous;
            remove(node, true);
            cursor = before;
            restart = false;
        } else {
            remove(node, true);
            cursor = first;
            restart = true;
        }
    }

  private:
    // The node the iteration stands on; after removing the first node the
    // cursor waits on the new first node.
    CListNode<T>* CurrentNode() const { return restart ? first : cursor; }

    void TakeFrom(CLinkList& other) {
        count = other.count;
        last = other.last;
        first = other.first;
        cursor = other.cursor;
        restart = other.restart;
        other.count = 0;
        other.last = other.first = other.cursor = nullptr;
        other.restart = false;
        ++changes;
        ++other.changes;
    }

    int count = 0;
    CListNode<T>* last = nullptr;
    CListNode<T>* first = nullptr;
    CListNode<T>* cursor = nullptr;
    bool restart = false;
    std::uint64_t changes = 0;
};

#endif  // ZEP_LIBRARY_LISTS_H
