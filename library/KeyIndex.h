// CKeyIndex: finds the first record of a CLinkList whose text key equals a given one
// (letters A-Z compared without case, as String's == does) without walking the list for
// every lookup. Reading a file adds one record per line after a lookup for its key; a
// walk per line makes a hostile file with many distinct keys cost quadratic time. It
// serves names, install texts and settings by language or key, archive entries by name
// and a package's carried files by type, folder and name.
#ifndef ZEP_LIBRARY_KEYINDEX_H
#define ZEP_LIBRARY_KEYINDEX_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "TextUtil.h"
#include "XString.h"
#include "lists.h"

// `Key` gives a record's key (a text, or a reference to one). Short lists are simply walked, so
// every lookup sees keys exactly as they are now. Longer ones are looked up in a map built from the
// list, rebuilt whenever the list's nodes changed since (its change count) and whenever a found
// record no longer has the key it was filed under.
//
// A record whose key a caller changes in place is seen at once only when the index can watch
// it: `Watch`, when given, is called as Watch(record, flag) for every record filed, and the
// record raises the flag when its key changes, which makes the next lookup rebuild. Without
// it, a changed key of a record that is not found is seen at the list's next change.
template <class T, auto Key, auto Watch = nullptr>
class CKeyIndex {
  public:
    T* Find(const CLinkList<T>& list, std::string_view key) {
        CListNode<T>* node = FindNode(list, key);
        return node ? node->data : nullptr;
    }

    // The node of the first record with that key, or null.
    CListNode<T>* FindNode(const CLinkList<T>& list, std::string_view key) {
        if (list.size() <= kWalkLimit) {
            for (CListNode<T>* node = list.Front(); node; node = node->next)
                if (Matches(node->data, key)) return node;
            return nullptr;
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (attempt == 1 || !Current(list)) Rebuild(list);
            auto found = m_map.find(zep::FoldAscii(key));
            if (found == m_map.end()) return nullptr;
            if (Matches(found->second->data, key)) return found->second;
        }
        return nullptr;
    }

    // Files a record just appended (push_back) to the list, if the index was current.
    void Appended(const CLinkList<T>& list, T* record) {
        if (!m_built || m_changes + 1 != list.Changes() || !list.Back() ||
            list.Back()->data != record) {
            m_built = false;  // rebuilt at the next lookup
            return;
        }
        if (!m_map.emplace(zep::FoldAscii(Key(record)), list.Back()).second) m_duplicates = true;
        WatchRecord(record);
        m_changes = list.Changes();
    }

    // Forgets the record of `node`, which the caller removes from the list right after this
    // (that one removal and nothing else), so that replacing records one by one keeps the
    // index without rebuilding it.
    void Removing(const CLinkList<T>& list, const CListNode<T>* node) {
        if (!Current(list) || m_duplicates) {
            m_built = false;
            return;
        }
        auto found = m_map.find(zep::FoldAscii(Key(node->data)));
        if (found == m_map.end() || found->second != node) {
            m_built = false;
            return;
        }
        m_map.erase(found);
        m_changes = list.Changes() + 1;
    }

  private:
    static constexpr int kWalkLimit = 64;
    static constexpr bool kWatched = !std::is_same_v<decltype(Watch), std::nullptr_t>;

    static bool Matches(const T* record, std::string_view key) {
        return zep::EqualsFolded(Key(record), key);
    }

    bool Stale() const { return kWatched && *m_stale; }
    bool Current(const CLinkList<T>& list) const {
        return m_built && m_changes == list.Changes() && !Stale();
    }

    void WatchRecord(T* record) {
        if constexpr (kWatched) Watch(record, m_stale);
    }

    void Rebuild(const CLinkList<T>& list) {
        m_map.clear();
        m_duplicates = false;
        // The first record of a key wins, as a walk would find it.
        for (CListNode<T>* node = list.Front(); node; node = node->next) {
            if (!m_map.emplace(zep::FoldAscii(Key(node->data)), node).second) m_duplicates = true;
            WatchRecord(node->data);
        }
        if constexpr (kWatched) *m_stale = false;
        m_changes = list.Changes();
        m_built = true;
    }

    std::unordered_map<std::string, CListNode<T>*> m_map;
    std::uint64_t m_changes = 0;
    bool m_built = false;
    // Two records share a key: removing the one filed would have to find the next.
    bool m_duplicates = false;
    // Raised by watched records whose key changed; only watched indexes have one.
    std::shared_ptr<bool> m_stale = kWatched ? std::make_shared<bool>(true) : nullptr;
};

#endif  // ZEP_LIBRARY_KEYINDEX_H
