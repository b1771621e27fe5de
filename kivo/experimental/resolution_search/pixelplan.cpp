// Resolution strategies: a data loader's batches handed, one by one and with a resolution, to a
// resize function; the default one interpolates the images of (images, labels) batches.
#include "kivo/class_builder.hpp"
#include "kivo/frames.hpp"
#include "kivo/unpack.hpp"

#include <cmath>
#include <cstring>

namespace {

// Plain handles own nothing. The module body fills these with objects it keeps or releases, so the
// references outlive it and the functions below can use them at call time.
nb::handle Pixelplan, DefaultResizeStrategy, InterpolationUserWarning, interpolate, partial, randint;
// Created at the end of the module body. stream() dereferences whichever one it is given, so the
// strategies can only be called once the module body has finished.
kivo::LazyIterator *constant_stream, *pretrain_stream;

// Takes over the new reference a C API call returns. A null result means the interpreter already
// has an error set, which is passed on as it is, so callers can nest these calls without testing
// each step.
nb::object checked(PyObject *result) {
    if (!result) kivo::raise_current();
    return nb::steal(result);
}

// int(round(value)) as the interpreter computes it (halves to the even neighbour).
nb::object round_to_int(nb::handle value) {
    // nearbyint follows the floating-point rounding mode, by default halves to even, so 2.5 gives
    // 2 and 3.5 gives 4. Infinity and NaN make PyLong_FromDouble fail, and checked() passes that
    // error on. The test also accepts float subclasses such as NumPy's float64.
    if (PyFloat_Check(value.ptr())) return checked(PyLong_FromDouble(std::nearbyint(PyFloat_AS_DOUBLE(value.ptr()))));
    // Other number types round by their own rules through the builtins. The outer int() is needed
    // because round() may return something that is not an int.
    return kivo::builtins().attr("int")(kivo::builtins().attr("round")(value));
}

// Counts how many divisors fit, rounds that count, then scales back. With divisor 32, 100 gives
// 3.125, then 3, then 96, while 80 gives 2.5, then 2, then 64. A zero divisor fails in the
// division for Python numbers.
nb::object make_divisible(nb::handle value, nb::handle divisor) {
    nb::object n = round_to_int(checked(PyNumber_TrueDivide(value.ptr(), divisor.ptr())));
    nb::int_ one(1);
    // Asks whether 1 > n, so a count of zero or below becomes one: 10 with divisor 32 gives
    // 0.3125, then 0, then 1, and the result is 32 rather than 0. A result of -1 means the
    // comparison itself raised.
    int smaller = PyObject_RichCompareBool(one.ptr(), n.ptr(), Py_GT);
    if (smaller < 0) kivo::raise_current();
    if (smaller) n = one;
    return checked(PyNumber_Multiply(n.ptr(), divisor.ptr()));
}

nb::object resolution_round(nb::handle resolution, nb::handle factor) {
    // Only tuples and their subclasses count as a pair. A list lands here as a single value and
    // fails in the division.
    if (!PyTuple_Check(resolution.ptr())) return make_divisible(resolution, factor);
    // The sides are rounded independently, so the ratio can shift: (225, 400) with factor 32
    // becomes (224, 384). Height gets its own statement because C++ leaves the evaluation order of
    // call arguments open, and this way an error in the height is reported first.
    nb::object height = make_divisible(kivo::seq_item(resolution, 0), factor);
    return nb::make_tuple(height, make_divisible(kivo::seq_item(resolution, 1), factor));
}

// Scales both sides by the longer one. For (480, 640) and 224, the height is 480 / 640 * 224 = 168
// and the width is 224, giving (168, 224).
nb::object keep_aspect_ratio(nb::handle image_resolution, nb::handle resize_to) {
    nb::object h, w;
    kivo::unpack_pair(image_resolution, h, w);
    // The comparison is strict, so a square image takes its height as the longest side, which
    // gives the same result.
    int wider = PyObject_RichCompareBool(w.ptr(), h.ptr(), Py_GT);
    if (wider < 0) kivo::raise_current();
    nb::handle longest = wider ? w : h;
    auto side = [&](nb::handle length) {
        // Dividing before multiplying makes the longest side's share exactly 1.0, so that side
        // comes out as resize_to without rounding drift. If both sides are the integer 0, this
        // division raises.
        nb::object share = checked(PyNumber_TrueDivide(length.ptr(), longest.ptr()));
        return round_to_int(checked(PyNumber_Multiply(share.ptr(), resize_to.ptr())));
    };
    nb::object h_new = side(h);
    return nb::make_tuple(h_new, side(w));
}

nb::object default_resize_init(nb::handle self, nb::handle method, nb::handle resize_labels) {
    kivo::check_str_or_none(method, "method");
    const char *name = method.is_none() ? nullptr : PyUnicode_AsUTF8(method.ptr());
    // AsUTF8 leaves its own encoding error set when it fails. Clearing it lets the ValueError
    // below be the one the caller sees.
    if (!name && !method.is_none()) PyErr_Clear();  // lone surrogates: no valid method name
    bool known = name && (std::strcmp(name, "nearest") == 0 || std::strcmp(name, "bilinear") == 0 ||
                          std::strcmp(name, "bicubic") == 0);
    // None and unencodable strings leave name null and known false, so they end here too. The
    // strcmp below relies on that, because it needs a non-null name.
    if (!known) kivo::raise(PyExc_ValueError, "Invalid interpolation method");
    nb::object text;
    if (std::strcmp(name, "bicubic") == 0)
        text = nb::str("Using \"bicubic\" interpolation method for resolution search. This can be a problem if you "
                       "plan to use your model on certain devices which does not support bicubic interpolation. If "
                       "this is not an issue, keep using this interpolation as it provides better resize quality.");
    else
        text = nb::str("Using \"{}\" interpolation method for resolution search. To resize images, we highly recommend "
                       "you to use \"bicubic\" interpolation method, as it is a de-facto standard for image resizing "
                       "in neural networks.")
                   .format(method);
    kivo::warn(InterpolationUserWarning.ptr(), text, kivo::user_stacklevel());
    nb::setattr(self, "_resize_labels", resize_labels);
    // Binds only the mode. The call later supplies the tensor and the size as the first two
    // positional arguments of interpolate.
    nb::setattr(self, "_resize_function", partial(interpolate, "mode"_a = method));
    return nb::none();
}

nb::object default_resize_call(nb::handle self, nb::handle data, nb::handle resolution, nb::handle, nb::handle kwargs) {
    // Popping changes the dictionary it is given. That does not carry over between batches,
    // because resized() hands over a fresh copy for each one.
    nb::object divisor = kivo::dict_pop(kwargs, "resolution_divisible_to", nb::int_(1));
    nb::object images, labels;
    kivo::unpack_pair(data, images, labels);
    nb::object shape = images.attr("shape");
    nb::object size = nb::borrow(resolution);
    // NumPy integers are not Python ints, so a single side drawn by pretrain_step skips this
    // branch. It stays one number, which interpolate applies to both height and width. A plain int
    // takes the aspect-ratio path instead.
    if (PyLong_Check(size.ptr())) {
        nb::object height = kivo::seq_item(shape, 2);
        size = keep_aspect_ratio(nb::make_tuple(height, kivo::seq_item(shape, 3)), size);
    }
    // Runs after the aspect-ratio step, so a side that was rounded to 0 there is lifted to the
    // divisor. For a 480 by 640 image, resolution 224 and divisor 32, (168, 224) becomes (160,
    // 224).
    size = resolution_round(size, divisor);
    nb::object resize = self.attr("_resize_function");
    images = resize(images, size);
    // Labels go through the same function with the same mode and size, so they must be tensors
    // that interpolate accepts in that mode. With the flag off they are returned as they came.
    if (kivo::truthy(self.attr("_resize_labels"))) labels = resize(labels, size);
    return nb::make_tuple(images, labels);
}

nb::object pixelplan_init(nb::handle self, nb::handle resize_function) {
    // The default is built for each strategy rather than shared, so every construction with None
    // also issues the default method's warning.
    nb::setattr(self, "_resize_function", resize_function.is_none() ? DefaultResizeStrategy() : nb::borrow(resize_function));
    return nb::none();
}

// Placeholder for the abstract method. The two subclasses override it with calls that return a
// stream.
nb::object pixelplan_call(nb::handle, nb::handle, nb::handle, nb::handle) { return nb::none(); }

nb::object constant_init(nb::handle self, nb::handle resolution, nb::handle resize_function) {
    // Runs the base initialisation directly as a C++ call, so _resize_function is set the same way
    // as in the base class.
    pixelplan_init(self, resize_function);
    nb::setattr(self, "_resolution", resolution);
    return nb::none();
}

nb::object pretrain_init(nb::handle self, nb::handle min_resolution, nb::handle max_resolution,
                         nb::handle resize_function, nb::handle randomize_both_sides) {
    pixelplan_init(self, resize_function);
    // The bounds are stored unchecked. An empty range, such as equal bounds, is only rejected by
    // randint once a batch has been fetched.
    nb::setattr(self, "_min_resolution", min_resolution);
    nb::setattr(self, "_max_resolution", max_resolution);
    nb::setattr(self, "_randomize_both_sides", randomize_both_sides);
    return nb::none();
}

// A stream's state: [strategy, loader, extra positional arguments, keyword arguments, the loader's
// iterator once the first item was asked for].
enum { STRATEGY, LOADER, ARGS, KWARGS, ITERATOR, STATE_SIZE };

nb::object stream(kivo::LazyIterator *kind, nb::handle self, nb::handle dataloader, nb::handle args, nb::handle kwargs) {
    nb::list state;
    // The order must match the enum above, since the steps read the slots by index. The final None
    // marks a loader that has not been started, and a list is used so that next_batch can replace
    // it.
    for (nb::handle value : {self, dataloader, args, kwargs, nb::handle(Py_None)}) state.append(value);
    return (*kind)(state);
}

// The next batch of the stream's loader, or an invalid object at its end.
nb::object next_batch(nb::handle state) {
    nb::object iterator = kivo::seq_item(state, ITERATOR);
    if (iterator.is_none()) {
        iterator = kivo::iterate(kivo::seq_item(state, LOADER));
        // Storing the iterator makes later steps continue it. Without this, every step would
        // iterate the loader anew and could keep yielding the first batch.
        kivo::seq_set_item(state, ITERATOR, iterator);
    }
    return kivo::next_item(iterator);
}

// resize(batch, resolution, *args, **kwargs), with a fresh copy of the keywords for every batch.
nb::object resized(nb::handle state, nb::handle resize, nb::handle batch, nb::handle resolution) {
    nb::tuple extra = kivo::as_tuple(kivo::seq_item(state, ARGS));
    // Both operands have to be tuples for the concatenation, hence the conversion of the extra
    // arguments. Batch and resolution come first, so extras follow them in the resize call.
    nb::object args = checked(PySequence_Concat(nb::make_tuple(batch, resolution).ptr(), extra.ptr()));
    return kivo::call_unpacked(resize, args, kivo::seq_item(state, KWARGS));
}

nb::object constant_step(nb::handle state) {
    nb::object batch = next_batch(state);
    // An invalid batch is the end signal and is passed on unchanged, before the strategy is
    // touched.
    if (!batch.is_valid()) return batch;
    nb::object self = kivo::seq_item(state, STRATEGY);
    // Read from the strategy for each batch, so replacing its resize function or resolution
    // affects streams that are already running.
    nb::object resize = self.attr("_resize_function");
    return resized(state, resize, batch, self.attr("_resolution"));
}

nb::object pretrain_step(nb::handle state) {
    nb::object batch = next_batch(state);
    if (!batch.is_valid()) return batch;
    nb::object self = kivo::seq_item(state, STRATEGY);
    // Two numbers are drawn even if only the first is used, so the global generator advances
    // equally with either setting. The draw comes after the end check, so an exhausted loader
    // consumes none. The upper bound is excluded: 128 and 513 give sides from 128 to 512.
    nb::object draws = randint(self.attr("_min_resolution"), self.attr("_max_resolution"), "size"_a = 2);
    nb::object resolution = kivo::seq_item(draws, 0);
    // The tuple makes the default resize function treat the draws as height and width. With
    // divisor 32, draws of 200 and 300 become (192, 288).
    if (kivo::truthy(self.attr("_randomize_both_sides"))) resolution = nb::make_tuple(resolution, kivo::seq_item(draws, 1));
    nb::object resize = self.attr("_resize_function");
    return resized(state, resize, batch, resolution);
}

nb::object constant_call(nb::handle self, nb::handle dataloader, nb::handle args, nb::handle kwargs) {
    // Builds new state on every call, so one strategy can serve several streams. They share the
    // loader object, and a one-shot iterator passed as loader is used up between them.
    return stream(constant_stream, self, dataloader, args, kwargs);
}

nb::object pretrain_call(nb::handle self, nb::handle dataloader, nb::handle args, nb::handle kwargs) {
    return stream(pretrain_stream, self, dataloader, args, kwargs);
}

const char *const CALL_DOC =
    "A new generator of the loader's batches, each resized by the resize function; the loader is\n"
    "first iterated when the first batch is asked for. Extra arguments reach the resize function\n"
    "after (batch, resolution), the keywords as a fresh copy for every batch.";

}  // namespace

NB_MODULE(pixelplan, m) {
    m.doc() = "Resolution strategies: data-loader batches resized to a chosen input resolution.";
    nb::handle typing = kivo::typing();
    m.attr("abstractmethod") = kivo::import_cached("abc").attr("abstractmethod");
    m.attr("np") = kivo::import_cached("numpy");
    m.attr("torch") = kivo::torch();
    m.attr("DataLoader") = kivo::import_cached("torch.utils.data").attr("DataLoader");
    partial = kivo::keep(kivo::import_cached("functools").attr("partial"));
    m.attr("partial") = partial;
    interpolate = kivo::keep(nb::borrow(kivo::functional().attr("interpolate")));
    randint = kivo::keep(kivo::import_cached("numpy.random").attr("randint"));
    nb::handle int_type = (PyObject *)&PyLong_Type;
    m.attr("ResolutionType") = typing.attr("Union")[nb::make_tuple(
        int_type, typing.attr("Tuple")[nb::make_tuple(int_type, int_type)])];

    // release() gives the class reference to the plain handle, which default_resize_init later
    // uses as the warning category.
    InterpolationUserWarning = kivo::PyClass(m, "InterpolationUserWarning", {nb::handle(PyExc_UserWarning)})
                                   .doc("Warns about the interpolation method chosen for resolution search.")
                                   .finish()
                                   .release();

    kivo::def(m, "_make_divisible", make_divisible, "(value: float, divisor: int) -> int",
              "The multiple of `divisor` nearest to `value` (halves to the even multiple), at least `divisor`.");
    kivo::def(m, "resolution_round", resolution_round, "(resolution: ResolutionType, factor: int = 1) -> ResolutionType",
              "Makes every side a multiple of `factor` (at least `factor`): a tuple gives a (height, width)\n"
              "pair, anything else one number.");
    kivo::def(m, "resolution_resize_keep_aspect_ratio", keep_aspect_ratio,
              "(image_resolution: Tuple[int, int], resize_to: int) -> Tuple[int, int]",
              "The (height, width) whose larger side is `resize_to`, the other keeping the aspect ratio\n"
              "(rounded, with no lower bound: it can be 0).");

    DefaultResizeStrategy =
        kivo::PyClass(m, "DefaultResizeStrategy")
            .doc("Resizes the images (and on request the labels) of an (images, labels) batch with\n"
                 "torch.nn.functional.interpolate.\n\n"
                 "An integer resolution is the larger image side, the other follows the aspect ratio; a\n"
                 "(height, width) pair is taken as is. Both sides are then rounded to multiples of the\n"
                 "keyword `resolution_divisible_to` (1).")
            .method("__init__", default_resize_init, "(method: str = 'bilinear', resize_labels: bool = False) -> None",
                    "Args:\n"
                    "    method: \"nearest\", \"bilinear\" or \"bicubic\"; every choice issues an\n"
                    "        InterpolationUserWarning about it.\n"
                    "    resize_labels: whether the labels are interpolated to the same size.\n\n"
                    "Raises:\n    ValueError: for any other method (\"Invalid interpolation method\").")
            .method("__call__", default_resize_call,
                    "(data: Tuple[torch.Tensor, Any], resolution: ResolutionType, *args, **kwargs) -> "
                    "Tuple[torch.Tensor, Any]",
                    "The batch with its images (batch, channels, height, width) resized; only the keyword\n"
                    "`resolution_divisible_to` is read, other arguments are ignored.")
            .finish()
            .release();

    // Has to be finished before the two classes below, which take this handle as their base.
    Pixelplan = kivo::PyClass(m, "Pixelplan")
                    .doc("A callable over a data loader that yields its batches resized to a resolution.\n\n"
                         "Every batch goes to the resize function as resize_function(batch, resolution, *args,\n"
                         "**kwargs), and its result is yielded unchanged.")
                    .method("__init__", pixelplan_init, "(resize_function: Optional[Callable]) -> None",
                            "Args:\n"
                            "    resize_function: called for every batch; None selects a new\n"
                            "        DefaultResizeStrategy().")
                    .method("__call__", pixelplan_call, "(dataloader: Iterable, *args, **kwargs) -> Any",
                            "The stream of resized batches (here: nothing, None).")
                    .mark_abstract("__call__")
                    .finish()
                    .release();

    kivo::PyClass(m, "PretrainPixelplan", {Pixelplan})
        .doc("A random resolution for every batch, drawn from NumPy's global generator in\n"
             "[min_resolution, max_resolution - 1]: for pretraining a search space that works at many\n"
             "input resolutions. One side for both dimensions unless `randomize_both_sides`.")
        .method("__init__", pretrain_init,
                "(min_resolution: int, max_resolution: int, resize_function: Optional[Callable] = None, "
                "randomize_both_sides: bool = False) -> None",
                "Args:\n"
                "    min_resolution: smallest side drawn.\n"
                "    max_resolution: one past the largest side drawn.\n"
                "    resize_function: None selects a new DefaultResizeStrategy().\n"
                "    randomize_both_sides: draw height and width independently.")
        .method("__call__", pretrain_call, "(dataloader: Iterable, *args, **kwargs) -> Iterator", CALL_DOC)
        .finish();

    kivo::PyClass(m, "ConstantPixelplan", {Pixelplan})
        .doc("One fixed resolution for every batch: for tuning or evaluating a model at the resolution a\n"
             "search found.")
        .method("__init__", constant_init, "(resolution: ResolutionType, resize_function: Optional[Callable] = None) -> None",
                "Args:\n"
                "    resolution: an integer (with the default resize function: the larger side) or a\n"
                "        (height, width) pair.\n"
                "    resize_function: None selects a new DefaultResizeStrategy().")
        .method("__call__", constant_call, "(dataloader: Iterable, *args, **kwargs) -> Iterator", CALL_DOC)
        .finish();

    // Ties each stream kind to the step function that produces its next batch. The strategy itself
    // travels in the state list, so one object per kind serves all instances.
    constant_stream = new kivo::LazyIterator(m, "ConstantPixelplan._stream", constant_step);
    pretrain_stream = new kivo::LazyIterator(m, "PretrainPixelplan._stream", pretrain_step);
}
