// The class marlune._native.Player: one recording played a frame at a time (FramePlayer), for
// the command's player, which keeps the time and reads the keys. Restoring and drawing run
// without the interpreter lock.
#include "native/player_class.hpp"

#include <cstddef>
#include <string>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/conversions.hpp"
#include "binding/instance.hpp"
#include "binding/interpreter_lock.hpp"
#include "binding/method_table.hpp"
#include "core/failure_text.hpp"
#include "modules/recorder/frame_player.hpp"

namespace marlune::python {
namespace {

// The dotted name handed to take and destroy_instance; it repeats the name in spec.
constexpr const char* type_path = "marlune._native.Player";
// player_class sets this on its first successful call, and take_player passes it to take together
// with type_path.
PyTypeObject* player_type = nullptr;  // created once, never released

// Every method reaches the FramePlayer through here. show, redraw and stop_read_ahead ask for
// Access::exclusive; record_count, read_ahead and wait_for_read_ahead ask for Access::shared.
Borrow<FramePlayer> take_player(PyObject* self, Access access) {
    return take<FramePlayer>(self, {player_type, type_path}, access);
}

// Turns a player Failure into a RuntimeError with failure_text's wording. It never returns, so a
// caller may use the Outcome's value on the next line.
[[noreturn]] void raise_runtime_error_on(const Failure& failure) {
    raise(PyExc_RuntimeError, failure_text(failure));
}

std::size_t to_frame_index(PyObject* object) {
    const Py_ssize_t index = PyNumber_AsSsize_t(object, PyExc_OverflowError);
    // -1 is both a valid result and the error signal, so only a pending exception makes it an
    // error. An index of -1 itself passes here and is refused by the ValueError below instead of
    // wrapping to a huge size_t.
    if (index == -1 && PyErr_Occurred() != nullptr) throw PythonErrorSet{};
    if (index < 0) raise(PyExc_ValueError, "a frame index is 0 or more");
    return static_cast<std::size_t>(index);
}

bool to_bool(PyObject* object) {
    // Gives 1, 0, or -1 with an exception set (for example a __bool__ that raises). Any truthy
    // object, such as a non-empty string, counts as true.
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) throw PythonErrorSet{};
    return truth == 1;
}

// Runs `work` without the interpreter lock (see interpreter_lock.hpp) and returns its result.
template <class Work>
auto without_gil(Work&& work) {
    // work runs while the lock is not held, so it must not touch any Python object. Its result is
    // returned once the guard is gone.
    const InterpreterLockReleased released;
    return work();
}

// A method result must be a new strong reference; this is used for Py_None.
PyObject* new_reference(PyObject* object) {
    Py_INCREF(object);
    return object;
}

// The N of Signature<N> sizes what bind_arguments returns: player_new unpacks three objects and
// show unpacks one.
constexpr Signature<3> new_signature{"Player.__new__()", {"path", "sharpen", "stretch"}};
constexpr Signature<1> show_signature{"Player.show()", {"index"}};

// Converts each argument in turn, opens the recording and moves the FramePlayer into a new
// instance of `type`. If anything is thrown, python_boundary returns null instead.
PyObject* player_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return python_boundary([&] {
        const auto [path, sharpen, stretch] = bind_arguments(new_signature, args, kwargs);
        const std::string file = convert_argument("path", path, to_path_bytes);
        const float amount = convert_argument("sharpen", sharpen, to_float32);
        // A true stretch gives PictureFit::stretch; any false value keeps the picture's shape.
        const PictureFit fit =
            convert_argument("stretch", stretch, to_bool) ? PictureFit::stretch : PictureFit::keep_shape;
        // Failure to open comes back in the Outcome and is raised as RuntimeError, so no instance
        // is created.
        Outcome<FramePlayer> player = FramePlayer::open(file, amount, fit);
        if (!player) raise_runtime_error_on(player.failure());
        return create_instance(type, std::move(player).value());
    });
}

void player_dealloc(PyObject* self) noexcept {
    destroy_instance<FramePlayer>(self, type_path);
}

// Takes the player exclusively before converting the index. The restore and draw then run without
// the lock, and the FrameLookup alone decides which string is returned.
PyObject* show(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return python_boundary([&] {
        const auto [index_argument] = bind_arguments(show_signature, args, kwargs);
        const Borrow<FramePlayer> player = take_player(self, Access::exclusive);
        const std::size_t index = convert_argument("index", index_argument, to_frame_index);
        Outcome<FrameLookup> shown = without_gil([&] { return player->show(index); });
        if (!shown) raise_runtime_error_on(shown.failure());
        // For example, with a ten-frame recording, index 10 gives past_end and so 'end'. A frame
        // the read-ahead has not reached yet gives not_yet and so 'wait'.
        switch (shown.value()) {
            case FrameLookup::restored:
                return PyUnicode_FromString("shown");
            case FrameLookup::past_end:
                return PyUnicode_FromString("end");
            case FrameLookup::not_yet:
                break;
        }
        // not_yet breaks out to here.
        return PyUnicode_FromString("wait");
    });
}

// Draws again what show drew last, with exclusive access like show. A failed Status becomes
// RuntimeError.
PyObject* redraw(PyObject* self, PyObject*) noexcept {
    return python_boundary([&] {
        const Borrow<FramePlayer> player = take_player(self, Access::exclusive);
        if (Status drawn = without_gil([&] { return player->redraw(); }); !drawn) {
            raise_runtime_error_on(drawn.failure());
        }
        return new_reference(Py_None);
    });
}

PyObject* record_count(PyObject* self, PyObject*) noexcept {
    return python_boundary([&] {
        const Borrow<FramePlayer> player = take_player(self, Access::shared);
        // Does not wait: an empty optional means the read-ahead has not finished counting, and
        // Python gets None.
        const std::optional<RecordCount> count = player->frames().read_ahead().record_count();
        if (!count) return new_reference(Py_None);
        // For example, (120, True) means 120 whole records with the file ending right after them.
        // 'O' takes its own reference to Py_True or Py_False.
        return Py_BuildValue("(nO)", static_cast<Py_ssize_t>(count->records),
                             count->ends_cleanly ? Py_True : Py_False);
    });
}

PyObject* read_ahead(PyObject* self, PyObject*) noexcept {
    return python_boundary([&] {
        const Borrow<FramePlayer> player = take_player(self, Access::shared);
        // A snapshot only, for example (57, False, 4096). The pass runs on its own thread, so the
        // values may change right after they are read.
        const ReadAhead& pass = player->frames().read_ahead();
        return Py_BuildValue("(nOn)", static_cast<Py_ssize_t>(pass.frames_passed()),
                             pass.finished() ? Py_True : Py_False,
                             static_cast<Py_ssize_t>(pass.checkpoint_bytes()));
    });
}

PyObject* wait_for_read_ahead(PyObject* self, PyObject*) noexcept {
    return python_boundary([&] {
        const Borrow<FramePlayer> player = take_player(self, Access::shared);
        // Shared access, but the wait runs with the interpreter lock released, so other Python
        // threads keep running until the pass is over.
        without_gil([&] { player->frames().read_ahead().wait_until_finished(); });
        return new_reference(Py_None);
    });
}

PyObject* stop_read_ahead(PyObject* self, PyObject*) noexcept {
    return python_boundary([&] {
        const Borrow<FramePlayer> player = take_player(self, Access::exclusive);
        // Exclusive access, unlike the wait, because stopping changes the pass. Joining its thread
        // can take a while, so the lock is released.
        without_gil([&] { player->frames().read_ahead().stop(); });
        return new_reference(Py_None);
    });
}

// The "name($self, ...)\n--\n\n" first line of each docstring is the form from which Python builds
// the method's text signature.
PyMethodDef methods[] = {
    {"show", as_cfunction(show), METH_VARARGS | METH_KEYWORDS,
     "show($self, index)\n--\n\n"
     "Restores frame `index` (from 0) and draws it at the terminal's current size. Returns 'shown', "
     "'end' (the recording has no such frame; nothing drawn) or 'wait' (the read-ahead has not come "
     "near it yet; nothing drawn, ask again a little later)."},
    {"redraw", as_cfunction(redraw), METH_NOARGS,
     "redraw($self)\n--\n\nDraws the frame shown last again at the terminal's current size."},
    {"record_count", as_cfunction(record_count), METH_NOARGS,
     "record_count($self)\n--\n\n"
     "(whole records, whether the file ends right after them) once the read-ahead has counted "
     "them; None before."},
    {"read_ahead", as_cfunction(read_ahead), METH_NOARGS,
     "read_ahead($self)\n--\n\n"
     "(frames restored so far, whether the pass is over, bytes its checkpoints hold)."},
    {"wait_for_read_ahead", as_cfunction(wait_for_read_ahead), METH_NOARGS,
     "wait_for_read_ahead($self)\n--\n\nWaits until the read-ahead pass is over."},
    {"stop_read_ahead", as_cfunction(stop_read_ahead), METH_NOARGS,
     "stop_read_ahead($self)\n--\n\n"
     "Ends the read-ahead pass and waits for its thread (also done when the player goes away); "
     "frames can still be shown. Call it before the interpreter exits."},
    {nullptr, nullptr, 0, nullptr},
};

// Kept non-const so that the slot table can hold it as a void* without casting away const.
char class_doc[] =
    "Player(path, sharpen, stretch)\n--\n\n"
    "One LZDX recording, drawn a frame at a time: restored, sharpened when sharpen > 0 and scaled "
    "to the terminal as Pelmora.play draws it (stretch), or keeping its shape between black bars. "
    "A pass in the background reads ahead so that any frame it has gone past is quick to reach. "
    "`path` is a str, bytes or os.PathLike; only a regular file can be played.";

// Py_tp_dealloc makes the FramePlayer's destructor run when the instance goes away. The {0,
// nullptr} entry ends the list.
PyType_Slot slots[] = {
    {Py_tp_doc, class_doc},
    {Py_tp_new, reinterpret_cast<void*>(player_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(player_dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// The basic size holds the FramePlayer inside the object itself. Without Py_TPFLAGS_BASETYPE, the
// class cannot be subclassed.
PyType_Spec spec{"marlune._native.Player", sizeof(Instance<FramePlayer>), 0, Py_TPFLAGS_DEFAULT, slots};

}  // namespace

PyObject* player_class() noexcept {
    // A failed PyType_FromSpec leaves player_type null with the exception set, so a later call
    // tries again. Once created, the type keeps its one reference for the process.
    if (player_type == nullptr) player_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    return reinterpret_cast<PyObject*>(player_type);
}

}  // namespace marlune::python
