// Typed event ports from the engine to the application.
//
// An engine object that hands something out (a log record, a listing entry, a host key to
// approve) holds an Outport by value. The application connects one or more receivers to it
// before the engine runs; calling the outport then runs every receiver synchronously, on the
// calling thread, in the order they were connected. An outport that nobody connected does
// nothing for a void signature and throws block::impl::outport_not_connected otherwise.
//
// The holder of an outport owns the Inport objects connected to it and destroys them with the
// outport (or on reset()). The receiving objects themselves are not owned and must outlive the
// outport's holder.
// Ports take no locks: connect before the engine starts, then only call.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace block::impl {

class InportBase {
public:
    virtual ~InportBase() = default;
};

struct outport_not_connected { };

template <class Signature> struct PortCall;

template <class R, class... Args> struct PortCall<R(Args...)> {
    using Function = R (*)(InportBase*, Args...);
};

// One receiver: an object and one of its member functions with the port's signature.
template <class Object, class Signature> class Inport;

template <class Object, class R, class... Args> class Inport<Object, R(Args...)> : public InportBase {
public:
    using Method = R (Object::*)(Args...);

    Inport(Object* object, Method method)
        : object(object)
        , method(method)
    {
    }

    static R dispatch(InportBase* base, Args... args)
    {
        // Only ever called with the Inport it was stored beside.
        auto* self = static_cast<Inport*>(base);
        Object* receiver = self->object;
        Method handler = self->method;
        return (receiver->*handler)(std::forward<Args>(args)...);
    }

    Object* object;
    Method method;
};

// The fan-out list an outport points at once it has two or more receivers. Entries are kept
// in connection order and never removed.
template <class Signature> class InportDelegate;

template <class R, class... Args> class InportDelegate<R(Args...)> : public InportBase {
public:
    using Call = typename PortCall<R(Args...)>::Function;
    struct Entry {
        std::unique_ptr<InportBase> target;
        Call call = nullptr;
    };

    InportDelegate()
        : entries(std::make_unique<Entry[]>(capacity))
    {
    }
    InportDelegate(const InportDelegate&) = delete;
    InportDelegate& operator=(const InportDelegate&) = delete;

    void append(std::unique_ptr<InportBase> target, Call call)
    {
        if (count == capacity) {
            auto grown = std::make_unique<Entry[]>(capacity * 2);
            for (int i = 0; i < count; ++i)
                grown[i] = std::move(entries[i]);
            entries = std::move(grown);
            capacity *= 2;
        }
        entries[count++] = Entry { std::move(target), call };
    }

    // Calls every entry from first to last; a throwing receiver ends the fan-out. For a
    // value-returning signature the last receiver's answer is the result.
    static R fanOut(InportBase* base, Args... args)
    {
        auto* self = static_cast<InportDelegate*>(base);
        if constexpr (std::is_void_v<R>) {
            for (int i = 0; i < self->count; ++i)
                self->entries[i].call(self->entries[i].target.get(), args...);
        } else {
            R result {};
            for (int i = 0; i < self->count; ++i)
                result = self->entries[i].call(self->entries[i].target.get(), args...);
            return result;
        }
    }

    int count = 0;
    int capacity = 4;
    std::unique_ptr<Entry[]> entries;
};

} // namespace block::impl

template <class Signature> class Outport;

template <class R, class... Args> class Outport<R(Args...)> {
public:
    using Call = typename block::impl::PortCall<R(Args...)>::Function;

    Outport() = default;
    Outport(const Outport&) = delete;
    Outport& operator=(const Outport&) = delete;

    template <class Object> void connect(Object* object, R (Object::*method)(Args...))
    {
        using Receiver = block::impl::Inport<Object, R(Args...)>;
        using Delegate = block::impl::InportDelegate<R(Args...)>;
        auto inport = std::make_unique<Receiver>(object, method);
        if (target == nullptr) {
            target = std::move(inport);
            call = &Receiver::dispatch;
        } else if (call == &Delegate::fanOut) {
            static_cast<Delegate*>(target.get())->append(std::move(inport), &Receiver::dispatch);
        } else {
            auto delegate = std::make_unique<Delegate>();
            delegate->append(std::move(target), call);
            delegate->append(std::move(inport), &Receiver::dispatch);
            target = std::move(delegate);
            call = &Delegate::fanOut;
        }
    }

    // Drops every receiver and puts the unconnected state back. For tests, which connect a
    // short-lived receiver to a process-wide outport; the engine connects once and never resets.
    void reset()
    {
        target.reset();
        call = &unconnected;
    }

    R operator()(Args... args) const { return call(target.get(), std::forward<Args>(args)...); }

    // Null while nobody is connected; senders may test it to skip work only a receiver needs.
    std::unique_ptr<block::impl::InportBase> target;
    Call call = &unconnected;

private:
    static R unconnected(block::impl::InportBase*, Args...)
    {
        if constexpr (!std::is_void_v<R>)
            throw block::impl::outport_not_connected {};
    }
};
