// An image dataset described by a CSV annotation file: one row per sample, the image's path first
// and its integer label second.
#include "kivo/class_builder.hpp"
#include "kivo/guard.hpp"
#include "kivo/unpack.hpp"

namespace {

nb::handle Path, read_csv, image_open;

nb::object labelsheet_init(nb::handle self, nb::handle csv_annotation_path, nb::handle root_dir, nb::handle transform) {
    nb::object root = root_dir.is_none() ? nb::none() : Path(root_dir).attr("resolve")();
    nb::object csv = Path(csv_annotation_path).attr("as_posix")();
    nb::dict dtypes;
    dtypes["filepath"] = nb::handle((PyObject *)&PyUnicode_Type);
    dtypes["label"] = nb::handle((PyObject *)&PyLong_Type);
    nb::object table = read_csv(csv, "dtype"_a = dtypes);
    nb::setattr(self, "_annotations_data", table);
    nb::setattr(self, "_root_dir", root);
    nb::setattr(self, "_transform", transform);
    return nb::none();
}

nb::object labelsheet_len(nb::handle self) { return nb::int_(kivo::length(nb::getattr(self, "_annotations_data"))); }

// The image is closed once converted: the RGB copy holds its own pixels, and an open file per
// item would otherwise wait for the garbage collector.
nb::object open_rgb(nb::handle path) {
    nb::object image = image_open(path);
    kivo::ScopeGuard close([&] { image.attr("close")(); });
    return image.attr("convert")("RGB");
}

// A row's path stays inside `root_dir`: an absolute path or a ".." step would let the annotation
// file open any file the process can read. Checked on the text, so links inside the root work.
nb::object path_under_root(nb::handle root, nb::handle path) {
    nb::object relative = kivo::import_cached("pathlib").attr("PurePath")(path);
    bool leaves = kivo::truthy(relative.attr("is_absolute")()) ||
                  PySequence_Contains(relative.attr("parts").ptr(), nb::str("..").ptr()) == 1;
    if (PyErr_Occurred()) kivo::raise_current();
    if (leaves)
        kivo::raise(PyExc_ValueError, "the annotation path %R leaves root_dir %R: give paths relative to it, without '..'",
                    path.ptr(), nb::str(root).ptr());
    nb::object joined = nb::steal(PyNumber_TrueDivide(root.ptr(), relative.ptr()));
    if (!joined.is_valid()) kivo::raise_current();
    return joined;
}

nb::object labelsheet_getitem(nb::handle self, nb::handle idx) {
    // Any integer, NumPy's included (what samplers give); slices and the rest are not.
    if (PyBool_Check(idx.ptr()) || !PyIndex_Check(idx.ptr()))
        kivo::raise(PyExc_NotImplementedError, "Slicing is not implemented");
    PyObject *index = PyNumber_Index(idx.ptr());
    if (!index) kivo::raise_current();
    nb::object position = nb::steal(index);
    nb::object row = nb::getattr(self, "_annotations_data").attr("iloc")[position];
    nb::object path, label;
    kivo::unpack_pair(row, path, label);
    nb::object root = nb::getattr(self, "_root_dir");
    if (!root.is_none()) path = path_under_root(root, path);
    nb::object image = open_rgb(path);
    nb::object transform = nb::getattr(self, "_transform");
    if (!transform.is_none()) image = transform(image);
    return nb::make_tuple(image, label);
}

}  // namespace

NB_MODULE(labelsheet, m) {
    nb::module_ pathlib = nb::module_::import_("pathlib");
    Path = kivo::keep(pathlib.attr("Path"));
    read_csv = kivo::keep(nb::module_::import_("pandas").attr("read_csv"));
    image_open = kivo::keep(nb::module_::import_("PIL.Image").attr("open"));
    m.attr("torch") = kivo::torch();  // for the annotations
    m.attr("Path") = Path;

    nb::object Dataset = kivo::torch().attr("utils").attr("data").attr("Dataset");
    kivo::PyClass(m, "Labelsheet", {Dataset})
        .doc("Dataset created from a CSV file with the fields 'filepath' (text) and 'label' (integer).\n\n"
             "Each item is the image at 'filepath', opened with Pillow and converted to RGB, passed through\n"
             "`transform` when one is given, paired with its label. `root_dir` is an optional path to the\n"
             "image folder that is put in front of the 'filepath' field, for datasets that lie in\n"
             "different places; it is resolved to an absolute path when the dataset is built.")
        .method("__init__", labelsheet_init,
                "(csv_annotation_path: Union[str, Path], root_dir: Optional[Union[str, Path]] = None, "
                "transform: Optional[Callable] = None) -> None")
        .method("__len__", labelsheet_len, "() -> int")
        .method("__getitem__", labelsheet_getitem, "(idx: int) -> Tuple[Any, int]")
        .attr("__orig_bases__", nb::make_tuple(Dataset))  // not Dataset's Generic[T_co]
        .finish();
    kivo::set_all(m, {"Labelsheet"});
}
