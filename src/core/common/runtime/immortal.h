#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace vemo {

/// Storage for a function-local static that is never destroyed. A host may exit with streams still open,
/// and their threads go on using process-wide objects while static destructors run.
///
///     static immortal<registry> instance;
///     return *instance;
template <class T>
class immortal {
public:
    template <class... Args>
    explicit immortal(Args&&... args) : m_object(new (m_storage) T(std::forward<Args>(args)...))
    {}
    immortal(const immortal&) = delete;
    immortal& operator=(const immortal&) = delete;

    T& operator*() const { return *m_object; }
    T* operator->() const { return m_object; }

private:
    alignas(T) std::byte m_storage[sizeof(T)];
    T* m_object;
};

}  // namespace vemo
