// Under ThreadSanitizer: the toolkit hands data between threads through its own futex-based
// mutexes, wait conditions and event queue, which ThreadSanitizer cannot see (the toolkit is not
// instrumented): a queued call's arguments, posted events, the objects of finished threads.
// Those hand-offs only are suppressed; a race between two frames of our code is still reported.

#if defined(__SANITIZE_THREAD__)
// Interceptors called from the toolkit (its copies of our buffers, its reads into them) stay
// checked: a buffer of ours written in one thread while Qt copies it in another is a race of ours
// (tests/base/thread-checks). A hand-off the toolkit makes out of sight is told to the sanitizer
// where it happens (__tsan_release / __tsan_acquire), not suppressed here.
extern "C" const char *__tsan_default_suppressions()
{
    return "race:QMetaMethod::invoke\n"
           // A queued call of a functor: its slot object, handed over in the posted event.
           "race:QMetaObject::invokeMethodImpl\n"
           "race:QMetaType::create\n"
           "race:QArrayData::allocate\n"
           "race:QMetaCallEvent\n"
           "race:QCoreApplication::postEvent\n"
           // A posted event freed once delivered, made by the thread that posted it (a queued
           // signal's event has no frame of its own in either stack).
           "race:QCoreApplicationPrivate::sendPostedEvents\n"
           "race:QObjectPrivate::ConnectionData::deleteOrphaned\n"
           "race:QObjectPrivate::~QObjectPrivate\n"
           "race:QListData::\n"
           "race:QWaitCondition::\n"
           // A refuser's thread's objects, freed after QThread::wait, which ends on a wait
           // condition: the toolkit's last writes on that thread are not seen to come before.
           "race:std::default_delete<ostrelle::HttpRefuser>\n"
           "race:libglib-2.0.so\n"
           // qputenv and qgetenv share the toolkit's environment mutex.
           "race:qputenv\n"
           "race:__add_to_environ\n"
           // glibc serialises tzset() with a lock of its own.
           "race:tzset_internal\n";
}
#endif
