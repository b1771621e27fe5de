// Data loading for training scripts: loaders that hand every batch over on the GPU, moving nested
// batches to a device, collating image batches without converting them, default image pipelines,
// and the CIFAR-10 and CSV-annotated loaders.
#include "kivo/class_builder.hpp"
#include "kivo/unpack.hpp"

namespace {

// Builds training data loaders whose batches reach the GPU already collated. The create functions
// wrap a dataset in a CudaDataLoader, by default with fast_collate, which packs the images and
// labels of one batch into two tensors. Iterating that loader goes through next_batch, which pulls
// a batch from the base DataLoader and passes it to recursive_to, where the tensors inside are
// moved and, on request, cast. The handles declared here are shared by these functions and filled
// in once by the module initialiser, so it must have run before one of them is called.
nb::handle Module, np, Tensor, ndarray, PILImage, getmode, Ellipsis;
nb::handle apply_to_non_containers, is_floating_tensor, Labelsheet, CIFAR10, transforms, dist, DistributedSampler;
nb::handle DataLoader, CudaDataLoader, create_data_loader_fn;
kivo::LazyIterator *make_batches = nullptr;

// -- device transfer ------------------------------------------------------------------------------

bool is_cuda_device(nb::handle device) {
    // The type leaves out the index, so "cuda" and "cuda:1" both compare equal to "cuda" here.
    nb::object type = nb::getattr(device, "type");
    return PyUnicode_Check(type.ptr()) && PyUnicode_CompareWithASCIIString(type.ptr(), "cuda") == 0;
}

// The dtype is settled first, then the route. A requested dtype replaces the tensor's own only
// when is_floating_tensor accepts it: with dtype float16, a float32 image batch becomes float16
// while its int64 labels stay int64 and remain usable as class indices.
nb::object move_tensor(nb::handle tensor, nb::handle device, bool to_cuda, nb::handle dtype) {
    nb::object item_dtype = nb::getattr(tensor, "dtype");
    if (!dtype.is_none() && kivo::truthy(is_floating_tensor(tensor))) item_dtype = nb::borrow(dtype);
    // To the GPU in the source dtype, converted there: the copy can overlap when the batch is pinned.
    if (to_cuda) return tensor.attr("cuda")(device, "non_blocking"_a = true).attr("to")("dtype"_a = item_dtype);
    // For other devices one call does the move and the cast together. Passing the tensor's own
    // dtype when none was requested makes the cast a no-op.
    return tensor.attr("to")("device"_a = device, "dtype"_a = item_dtype);
}

nb::object recursive_to(nb::handle item, nb::handle device, nb::handle dtype, nb::handle ignore_non_tensors) {
    // Turns an index, a string or a torch.device into one torch.device, so the closure below has a
    // single form to deal with. A malformed device raises here even when the item holds no tensor.
    nb::object target = kivo::torch().attr("device")(device);  // before any tensor is touched
    bool to_cuda = is_cuda_device(target);
    bool ignore = kivo::truthy(ignore_non_tensors);
    nb::object dt = nb::borrow(dtype);
    // The closure captures by value, so it owns references to the device and dtype and does not
    // depend on this stack frame. The answer of is_cuda_device is captured too, which saves
    // working it out again for each tensor.
    nb::object to_fn = kivo::cpp_function(
        [target, to_cuda, dt, ignore](nb::handle x) -> nb::object {
            if (kivo::is_instance(x, Tensor)) return move_tensor(x, target, to_cuda, dt);
            // Tensors were handled above, so this concerns the other leaves only: the same object
            // goes back, not a copy.
            if (ignore) return nb::borrow(x);
            nb::object name = nb::getattr(nb::getattr(x, "__class__"), "__name__");
            PyErr_Format(PyExc_TypeError, "Unexpected item of type %S", name.ptr());
            kivo::raise_current();
        },
        "to_fn");
    // With apply_to_self, an item that is itself a bare tensor goes through to_fn as well.
    return apply_to_non_containers(item, to_fn, "apply_to_self"_a = true);
}

// -- collation ------------------------------------------------------------------------------------

nb::object numpy_image_to_torch(nb::handle image) {
    nb::object ndim = nb::getattr(image, "ndim");
    // The comparison runs on Python objects and can fail, giving -1, so each result is tested for
    // an error before it is used as a truth value.
    int too_small = PyObject_RichCompareBool(ndim.ptr(), nb::int_(2).ptr(), Py_LT);
    if (too_small < 0) kivo::raise_current();
    int too_large = too_small ? 0 : PyObject_RichCompareBool(ndim.ptr(), nb::int_(3).ptr(), Py_GT);
    if (too_large < 0) kivo::raise_current();
    if (too_small || too_large) kivo::raise(PyExc_ValueError, "Image ndim must be 2 or 3");
    nb::object view = nb::borrow(image);
    int flat = PyObject_RichCompareBool(ndim.ptr(), nb::int_(2).ptr(), Py_EQ);
    if (flat < 0) kivo::raise_current();
    // A greyscale array gets a trailing channel axis, so (480, 640) becomes (480, 640, 1) and the
    // axis move below can rely on three dimensions.
    if (flat) view = np.attr("expand_dims")(view, -1);
    // Axis 2 goes to the front: (480, 640, 3) becomes (3, 480, 640).
    view = np.attr("rollaxis")(view, 2, 0);  // channel-first view, no pixel copied
    // from_numpy shares the array's memory, so writing to the tensor would change the source
    // image. fast_collate only reads from it and copies the pixels into the batch.
    return kivo::torch().attr("from_numpy")(view);
}

// The 8-bit reading of a Pillow image would wrap or truncate wider samples ("I;16", "I", "F")
// without a word, so those images are refused.
void check_8bit_mode(nb::handle image) {
    // Pillow's mode descriptor gives the sample type as a NumPy type string: "RGB" and "L" report
    // "|u1" and pass, while "F" reports a four-byte float and is refused.
    nb::object mode = nb::getattr(image, "mode");
    nb::object typestr = nb::getattr(getmode(mode), "typestr");
    for (const char *fits : {"|u1", "|b1"})
        if (PyUnicode_Check(typestr.ptr()) && PyUnicode_CompareWithASCIIString(typestr.ptr(), fits) == 0) return;
    PyErr_Format(PyExc_ValueError,
                 "fast_collate() makes 8-bit batches from Pillow images, and an image of mode %R does not fit in 8 "
                 "bits; convert it first (Image.convert) or pass it as a NumPy array or tensor",
                 mode.ptr());
    kivo::raise_current();
}

// Indexing goes through the general item protocol, so a sample may be a tuple, a list or another
// object that accepts an integer key. A sample that is too short raises its own error.
nb::object sample_item(nb::handle sample, Py_ssize_t index) {
    nb::object key = nb::int_(index);
    PyObject *item = PyObject_GetItem(sample.ptr(), key.ptr());
    if (!item) kivo::raise_current();
    return nb::steal(item);
}

// Each call walks the whole batch. fast_collate calls this twice and also takes the batch's
// length, so the batch must be a sized collection that can be iterated again, not a one-shot
// generator.
nb::object items_at(nb::handle batch, Py_ssize_t index) {
    nb::list out;
    for (nb::handle sample : batch) out.append(sample_item(sample, index));
    return out;
}

// Chosen once from the first image of a batch and then applied to the rest, so it decides both the
// batch dtype and how each image is converted.
enum class ImageKind { Pillow, Array, Tensor };

// Works in two stages: the first image fixes the kind, height, width and dtype, then a zeroed
// batch tensor is allocated and filled image by image. An image that does not match raises, and no
// partial batch is returned.
nb::object fast_collate(nb::handle batch, nb::handle channels) {
    nb::object images = items_at(batch, 0);
    // Labels are converted before an image is looked at, so a label that cannot become an integer
    // is reported ahead of image errors.
    nb::object labels = kivo::torch().attr("tensor")(items_at(batch, 1), "dtype"_a = kivo::torch().attr("int64"));
    // An empty batch has no first image to take the size and dtype from, so it stops here with the
    // error Python gives for indexing an empty list.
    if (PyList_GET_SIZE(images.ptr()) == 0) kivo::raise(PyExc_IndexError, "list index out of range");
    nb::object first = nb::borrow(PyList_GET_ITEM(images.ptr(), 0));

    ImageKind kind;
    nb::object height, width, dtype;
    if (kivo::is_instance(first, PILImage)) {
        kind = ImageKind::Pillow;
        // Pillow gives the size as (width, height), the reverse of an array shape, hence the
        // swapped order: an image 640 wide and 480 high leads to a batch of shape (n, channels,
        // 480, 640).
        kivo::unpack_pair(nb::getattr(first, "size"), width, height);
        dtype = kivo::torch().attr("uint8");
    } else if (kivo::is_instance(first, ndarray)) {
        kind = ImageKind::Array;
        nb::object shape = nb::getattr(first, "shape");
        // Takes shape[:2], so (480, 640) and (480, 640, 3) both give height 480 and width 640.
        kivo::unpack_pair(shape[nb::slice(nb::none(), nb::int_(2), nb::none())], height, width);
        // The tensor library's element type for the array's, as from_numpy maps it.
        dtype = nb::getattr(kivo::torch().attr("from_numpy")(np.attr("empty")(0, "dtype"_a = first.attr("dtype"))),
                            "dtype");
    } else if (kivo::is_instance(first, Tensor)) {
        kind = ImageKind::Tensor;
        nb::object shape = nb::getattr(first, "shape");
        // Takes shape[1:], because tensors are expected channel-first: (3, 32, 48) gives height 32
        // and width 48. A two-dimensional tensor leaves one value where a pair is needed.
        kivo::unpack_pair(shape[nb::slice(nb::int_(1), nb::none(), nb::none())], height, width);
        dtype = nb::getattr(first, "dtype");
    } else {
        // Only the first image is tested against the three kinds, and no tensor has been allocated
        // for the batch yet.
        kivo::raise(PyExc_TypeError, "Unsupported image type");
    }

    nb::object n = nb::int_(kivo::length(batch));
    // The channel count comes from the caller and not from the images. With the default of 3, a
    // batch of 8 greyscale images still gets the shape (8, 3, height, width).
    nb::object image_tensor = kivo::torch().attr("zeros")(nb::make_tuple(n, channels, height, width), "dtype"_a = dtype);
    Py_ssize_t count = PyList_GET_SIZE(images.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object image = nb::borrow(PyList_GET_ITEM(images.ptr(), i));  // our own list, unchanged below
        if (kind == ImageKind::Pillow) {
            // Must come before the asarray call below, which asks for uint8 outright and so would
            // hide a wider sample type.
            if (kivo::is_instance(image, PILImage)) check_8bit_mode(image);
            // The resulting array is height x width, with a channel axis last when the mode has
            // several bands. It therefore takes the same route to channel-first as a plain array;
            // tensors skip both branches and are used as they are.
            image = numpy_image_to_torch(np.attr("asarray")(image, np.attr("uint8")));
        } else if (kind == ImageKind::Array) {
            image = numpy_image_to_torch(image);
        }
        // The slot would broadcast an image of another size (a 4x1 image stretched over 4x4):
        // refused, as the default collate refuses tensors of unequal size.
        nb::object size = kivo::as_tuple(nb::getattr(image, "shape")[nb::slice(nb::int_(-2), nb::none(), nb::none())]);
        // Only the last two dimensions are compared, so the channel count is left to the
        // assignment below.
        nb::object expected = nb::make_tuple(height, width);
        int same = PyObject_RichCompareBool(size.ptr(), expected.ptr(), Py_EQ);
        if (same < 0) kivo::raise_current();
        if (!same)
            kivo::raise(PyExc_RuntimeError,
                        "fast_collate expects images of one size, but got %S (height, width) at entry 0 and %S at "
                        "entry %zd",
                        expected.ptr(), size.ptr(), i);
        // The key (i, ...) selects one slot of shape (channels, height, width). A one-channel
        // image is broadcast over the channels, so grey becomes three equal planes, whereas a
        // four-channel image does not fit a three-channel slot and the assignment raises.
        nb::object slot = nb::make_tuple(nb::int_(i), Ellipsis);
        // The assignment copies the pixels, so the batch no longer depends on the memory of the
        // source image.
        if (PyObject_SetItem(image_tensor.ptr(), slot.ptr(), image.ptr())) kivo::raise_current();
    }
    return nb::make_tuple(image_tensor, labels);
}

// -- loaders --------------------------------------------------------------------------------------

nb::object cuda_loader_init(nb::handle self, nb::handle args, nb::handle dtype, nb::handle kwargs) {
    // dtype arrives as a separate argument and is not in kwargs. DataLoader's own constructor does
    // not know that option and would reject it.
    nb::object init = kivo::super_(CudaDataLoader, self).attr("__init__");
    PyObject *r = PyObject_Call(init.ptr(), args.ptr(), kwargs.ptr());
    if (!r) kivo::raise_current();
    Py_DECREF(r);
    // Stored as a plain attribute, which next_batch reads again for each batch.
    nb::setattr(self, "dtype", dtype);
    return nb::none();
}

// One pass over a CudaDataLoader, a generator over the state [loader, base iterator or None]; the
// base loader (and its workers) starts at the first batch asked for.
nb::object next_batch(nb::handle state) {
    // The state is a mutable list so that slot 1 can go from None to the base iterator on the
    // first call and be found there on later ones.
    nb::object loader = kivo::seq_item(state, 0), base = kivo::seq_item(state, 1);
    if (base.is_none()) {
        // Goes to the base class on purpose: a plain iter() on the loader would land in
        // cuda_loader_iter again and never reach the DataLoader.
        base = kivo::super_(CudaDataLoader, loader).attr("__iter__")();
        kivo::seq_set_item(state, 1, base);
    }
    nb::object data = kivo::next_item(base);
    // An invalid object means there is no batch to move, so it is handed on before recursive_to
    // could touch it.
    if (!data.is_valid()) return data;
    // Looked up per batch, as a module global would be; `dtype` too, so it may change between batches.
    return Module.attr("recursive_to")(data, "cuda", "dtype"_a = nb::getattr(loader, "dtype"),
                                       "ignore_non_tensors"_a = true);
}

// Every call builds a new state list, so a second loop over the loader asks the base class for an
// iterator again. The list also holds a reference to the loader while the pass is running.
nb::object cuda_loader_iter(nb::handle self) {
    nb::list state;
    state.append(self);
    state.append(nb::none());
    return (*make_batches)(state);
}

// Settles the sampler first, then merges the named arguments and the remaining options into one
// keyword call. Without a process group, or with check_sampler false, the sampler and shuffle
// options reach the DataLoader as given.
nb::object create_data_loader(nb::handle dataset, nb::handle batch_size, nb::handle check_sampler, nb::handle sampler,
                              nb::handle collate_fn, nb::handle kwargs_in) {
    // The check has to precede the next line, which treats the object as a dict and goes on to
    // change it.
    if (!PyDict_Check(kwargs_in.ptr())) kivo::raise(PyExc_TypeError, "create_data_loader() keyword arguments must be a dict");
    nb::dict kwargs = nb::borrow<nb::dict>(kwargs_in);  // the wrapper's own fresh **kwargs dict
    nb::object chosen = nb::borrow(sampler);
    if (kivo::truthy(check_sampler) && kivo::truthy(dist.attr("is_initialized")())) {
        if (chosen.is_none()) {
            // The option is removed and its value kept for the sampler. False has to be passed on
            // explicitly, because DistributedSampler shuffles by default. With shuffle=True, the
            // sampler receives True and the DataLoader False.
            nb::object shuffle = kwargs.attr("pop")("shuffle", false);
            // DataLoader refuses a true shuffle next to a sampler; the sampler shuffles instead.
            kwargs["shuffle"] = false;
            chosen = DistributedSampler(dataset, "shuffle"_a = shuffle);
        } else if (!kivo::is_instance(chosen, DistributedSampler)) {
            // An ordinary sampler does not know about the other processes and could give each of
            // them the same samples, so it is refused instead of replaced.
            kivo::raise(PyExc_TypeError, "Multi GPU setup is detected, so sampler must be subclass of DistributedSampler");
        }
    }
    nb::dict call;
    call["dataset"] = dataset;
    call["batch_size"] = batch_size;
    call["sampler"] = chosen;
    call["collate_fn"] = collate_fn;
    if (PyDict_Update(call.ptr(), kwargs.ptr())) kivo::raise_current();
    // Everything goes by keyword, which lets a `dtype` option find its way to cuda_loader_init and
    // the rest to DataLoader.
    PyObject *loader = PyObject_Call(CudaDataLoader.ptr(), nb::tuple().ptr(), call.ptr());
    if (!loader) kivo::raise_current();
    return nb::steal(loader);
}

// -- transforms and ready-made loaders ------------------------------------------------------------

nb::object compose(std::initializer_list<nb::handle> steps) {
    // The list keeps the order of the arguments, and Compose applies the steps in that order.
    nb::list list;
    for (nb::handle step : steps) list.append(step);
    return transforms.attr("Compose")(list);
}

nb::object get_default_train_transform(nb::handle input_size, nb::handle mean, nb::handle std) {
    // The order matters: cropping and flipping come first, ToTensor then gives Normalize the float
    // tensor it needs, and erasing comes last so that its random values are not normalised a
    // second time.
    return compose({transforms.attr("RandomResizedCrop")(input_size), transforms.attr("RandomHorizontalFlip")(),
                    transforms.attr("ToTensor")(), transforms.attr("Normalize")(mean, std, "inplace"_a = true),
                    transforms.attr("RandomErasing")("value"_a = "random")});
}

nb::object get_default_validation_transform(nb::handle input_size, nb::handle mean, nb::handle std) {
    // With a single integer, Resize fits the shorter side and keeps the proportions: 224 turns a
    // 640x480 image into 298x224. Images of mixed proportions need a (height, width) pair to come
    // out in one size, which fast_collate requires.
    return compose({transforms.attr("Resize")(input_size), transforms.attr("ToTensor")(),
                    transforms.attr("Normalize")(mean, std, "inplace"_a = true)});
}

nb::object get_cifar_transform() {
    // Normalize computes (x - 0.5) / 0.5, so 0 becomes -1, 0.25 becomes -0.5 and 1 stays 1.
    nb::object half = nb::make_tuple(0.5, 0.5, 0.5);
    return compose({transforms.attr("ToTensor")(), transforms.attr("Normalize")(half, half, "inplace"_a = true)});
}

nb::object create_cifar_data_loader(nb::handle cifar_data_dir, nb::handle cifar_train, nb::handle kwargs) {
    // The transform yields float tensors of shape (3, 32, 32), so the default collate takes its
    // tensor branch: a batch size of 4 gives (4, 3, 32, 32) in float32.
    nb::object dataset = CIFAR10(cifar_data_dir, "train"_a = cifar_train, "transform"_a = get_cifar_transform(),
                                 "download"_a = true);
    nb::dict call;
    call["dataset"] = dataset;
    nb::object merged = nb::steal(PyDict_Copy(kwargs.ptr()));
    if (!merged.is_valid()) kivo::raise_current();
    // Checked before the merge, because PyDict_Update would quietly replace the dataset built
    // above with the caller's value.
    int clash = PyDict_Contains(merged.ptr(), nb::str("dataset").ptr());
    if (clash < 0) kivo::raise_current();
    if (clash) kivo::raise(PyExc_TypeError, "create_data_loader() got multiple values for keyword argument 'dataset'");
    if (PyDict_Update(call.ptr(), merged.ptr())) kivo::raise_current();
    // Calls the registered Python function and not the C++ one, so the defaults in its signature
    // are filled in and a missing batch_size is reported there.
    PyObject *loader = PyObject_Call(create_data_loader_fn.ptr(), nb::tuple().ptr(), call.ptr());
    if (!loader) kivo::raise_current();
    return nb::steal(loader);
}

nb::object create_data_loader_from_csv_annotation(nb::handle csv_annotation_path, nb::handle dataset_root_dir,
                                                  nb::handle dataset_transform, nb::handle kwargs) {
    // Without a transform the items are RGB Pillow images, which the default collate packs as
    // uint8. With one that ends in ToTensor they arrive as float tensors.
    nb::object dataset = Labelsheet(csv_annotation_path, "root_dir"_a = dataset_root_dir, "transform"_a = dataset_transform);
    nb::object options = nb::steal(PyDict_Copy(kwargs.ptr()));
    if (!options.is_valid()) kivo::raise_current();
    // The dataset goes in as the positional argument and the copied options as keywords, so the
    // defaults of create_data_loader apply here too.
    PyObject *loader = PyObject_Call(create_data_loader_fn.ptr(), nb::make_tuple(dataset).ptr(), options.ptr());
    if (!loader) kivo::raise_current();
    return nb::steal(loader);
}

}  // namespace

NB_MODULE(feedkit, m) {
    // next_batch looks up recursive_to through this handle, so replacing that attribute on the
    // module changes what later batches go through.
    Module = kivo::keep(nb::borrow(m));
    nb::handle torch = kivo::torch();
    nb::handle typing = kivo::typing();
    Ellipsis = Py_Ellipsis;

    // What the module binds when loaded; the names this code uses are kept for the process.
    auto bind = [&](const char *name, nb::object value) {
        m.attr(name) = value;
        // The globals are plain handles and own nothing. keep provides the lasting reference that
        // they rely on.
        return kivo::keep(std::move(value));
    };
    auto import_attr = [](const char *module, const char *name) -> nb::object {
        return nb::module_::import_(module).attr(name);
    };
    bind("Path", import_attr("pathlib", "Path"));
    for (const char *name : {"Any", "Callable", "List", "Optional", "Tuple", "Union"}) m.attr(name) = typing.attr(name);
    m.attr("Iterator") = typing.attr("Iterator");  // for the annotations
    np = bind("np", nb::module_::import_("numpy"));
    m.attr("torch") = torch;
    dist = bind("dist", nb::module_::import_("torch.distributed"));
    bind("torchvision", nb::module_::import_("torchvision"));
    transforms = bind("transforms", nb::module_::import_("torchvision.transforms"));
    // The module attribute `Image` is the PIL.Image module, while the kept handle is the class
    // inside it, which the isinstance tests need.
    PILImage = kivo::keep(bind("Image", nb::module_::import_("PIL.Image")).attr("Image"));
    getmode = kivo::keep(import_attr("PIL.ImageMode", "getmode"));
    DistributedSampler = bind("DistributedSampler", import_attr("torch.utils.data.distributed", "DistributedSampler"));
    CIFAR10 = bind("CIFAR10", import_attr("torchvision.datasets", "CIFAR10"));
    is_floating_tensor = bind("is_floating_tensor", import_attr("kivo.utils.common", "is_floating_tensor"));
    Labelsheet = bind("Labelsheet", import_attr("kivo.utils.data.labelsheet", "Labelsheet"));
    apply_to_non_containers = bind("apply_to_non_containers", import_attr("kivo.utils.nestwalker", "apply_to_non_containers"));
    Tensor = kivo::keep(torch.attr("Tensor"));
    ndarray = kivo::keep(np.attr("ndarray"));
    DataLoader = kivo::keep(torch.attr("utils").attr("data").attr("DataLoader"));

    nb::handle Union = typing.attr("Union"), Callable = typing.attr("Callable"), List = typing.attr("List"),
               Tuple = typing.attr("Tuple");
    nb::object any_image = Union[nb::make_tuple(ndarray, PILImage, Tensor)];
    m.attr("AnyImage") = any_image;
    nb::object tensor_pair = Tuple[nb::make_tuple(Tensor, Tensor)];
    nb::object collate_input = Tuple[nb::make_tuple(List[any_image], List[typing.attr("Any")])];
    // Callable wants its parameter types as a list, so the single parameter is wrapped in one
    // before it is subscripted.
    nb::list collate_args;
    collate_args.append(collate_input);
    m.attr("TCollateFunction") = Callable[nb::make_tuple(collate_args, tensor_pair)];

    kivo::def(m, "recursive_to", recursive_to,
              "(item: Any, device: Union[int, str, torch.device], dtype: Optional[torch.dtype] = None, "
              "ignore_non_tensors: bool = True) -> Any",
              "Send every tensor inside the nested dicts, lists, tuples, sets and frozensets of `item` (or\n"
              "`item` itself) to `device`; with `dtype`, floating-point tensors also become that dtype.\n"
              "Containers are rebuilt, never changed; other leaves pass through unchanged, or raise\n"
              "TypeError when `ignore_non_tensors` is false (dict keys are leaves too).");
    kivo::def(m, "_numpy_image_to_torch", numpy_image_to_torch, "(image: np.ndarray) -> torch.Tensor",
              "A channel-first tensor view of a height x width (x channels) array, sharing its memory.");
    // Its name appears as the default collate_fn in the signature of create_data_loader, as does
    // the TCollateFunction alias, so both are on the module before that function is registered.
    kivo::def(m, "fast_collate", fast_collate,
              "(batch, channels: int = 3) -> Tuple[torch.Tensor, torch.Tensor]",
              "Collate (image, label) samples into one (N, channels, height, width) tensor in the images'\n"
              "own element type (8-bit for Pillow images; no scaling) and an int64 label tensor. Images\n"
              "may be Pillow images, height x width (x channels) arrays or channel-first tensors; the\n"
              "first image decides which.");

    // release() gives up the owning reference without dropping it, so the global handle stays
    // valid. The super_ calls above depend on this handle.
    CudaDataLoader = kivo::PyClass(m, "CudaDataLoader", {DataLoader})
                         .doc("Data loader that copies data to the GPU: every tensor of every batch arrives on the\n"
                              "current CUDA device, its floating-point tensors converted to `dtype` when set.")
                         .method("__init__", cuda_loader_init, "(*args, dtype: Optional[torch.dtype] = None, **kwargs) -> None")
                         .method("__iter__", cuda_loader_iter, "() -> Iterator[Any]")
                         .attr("__orig_bases__", nb::make_tuple(DataLoader))  // not DataLoader's Generic[T_co]
                         .finish()
                         .release();
    // Allocated once and not deleted here, since cuda_loader_iter uses it for every pass over
    // every loader.
    make_batches = new kivo::LazyIterator(m, "CudaDataLoader.__iter__", next_batch);

    // The returned function is kept as well as registered, because the CIFAR-10 and CSV loaders
    // call it through this handle.
    create_data_loader_fn = kivo::keep(kivo::def(
        m, "create_data_loader", create_data_loader,
        "(dataset: torch.utils.data.Dataset, batch_size: int, *, check_sampler: bool = True, "
        "sampler: Optional[torch.utils.data.Sampler] = None, collate_fn: TCollateFunction = fast_collate, "
        "**kwargs) -> torch.utils.data.DataLoader",
        "A CudaDataLoader over `dataset`. When a process group is initialised (and `check_sampler`),\n"
        "every process reads its own share through a DistributedSampler, shuffled only when the\n"
        "`shuffle` option is true; a sampler given then must be a DistributedSampler. Other keyword\n"
        "arguments go to the loader (`dtype` and every DataLoader option)."));

    kivo::def(m, "get_default_train_transform", get_default_train_transform,
              "(input_size: Union[int, Tuple[int, int], List[int]], mean: Tuple[float, float, float], "
              "std: Tuple[float, float, float]) -> transforms.Compose",
              "Training pipeline: random resized crop to `input_size`, random horizontal flip, tensor,\n"
              "in-place normalisation with `mean` and `std`, random erasing with random values.");
    kivo::def(m, "get_default_validation_transform", get_default_validation_transform,
              "(input_size: Union[int, Tuple[int, int], List[int]], mean: Tuple[float, float, float], "
              "std: Tuple[float, float, float]) -> transforms.Compose",
              "Validation pipeline: resize to `input_size`, tensor, in-place normalisation.");
    kivo::def(m, "get_cifar_transform", get_cifar_transform, "() -> transforms.Compose",
              "CIFAR-10 pipeline: tensor, then normalisation to [-1, 1] (mean and std 0.5 per channel).");
    kivo::def(m, "create_data_loader_from_csv_annotation", create_data_loader_from_csv_annotation,
              "(csv_annotation_path: Union[str, Path], dataset_root_dir: Optional[Union[str, Path]] = None, "
              "dataset_transform: Optional[Callable] = None, **kwargs) -> torch.utils.data.DataLoader",
              "A loader (see `create_data_loader`, which takes the keyword arguments, `batch_size` among\n"
              "them) over the Labelsheet of the CSV annotation file.");
    kivo::def(m, "create_cifar_data_loader", create_cifar_data_loader,
              "(cifar_data_dir: str, cifar_train: bool, **kwargs) -> torch.utils.data.DataLoader",
              "A loader (see `create_data_loader`, which takes the keyword arguments, `batch_size` among\n"
              "them) over TorchVision's CIFAR-10 training or test split in `cifar_data_dir`, with the\n"
              "CIFAR-10 pipeline. Missing data is downloaded there by TorchVision.");

    // Names left out, such as fast_collate and CudaDataLoader, are still attributes of the module
    // and can be imported explicitly.
    kivo::set_all(m, {"recursive_to", "get_default_train_transform", "get_default_validation_transform",
                      "get_cifar_transform", "create_data_loader", "create_data_loader_from_csv_annotation",
                      "create_cifar_data_loader"});
}
