// How one data-loader sample becomes a model call and a sample count.
#include "kivo/class_builder.hpp"
#include "kivo/unpack.hpp"

namespace {

// Turns a data-loader sample into a model call and a sample count. apply_sample_to_model lets a
// conversion function split the sample into positional and keyword arguments and then calls the
// model with them. The two defaults suit samples whose first item is the input batch, and they
// share the helper below to fetch it.
nb::object first_item(nb::handle x) { return x[nb::int_(0)]; }

// For (images, labels) this gives ((images,), {}). The inner one-element tuple matters: it is
// unpacked into the call, and a bare tensor would be spread along its first axis.
nb::object default_sample_to_model_inputs(nb::handle x) { return nb::make_tuple(nb::make_tuple(first_item(x)), nb::dict()); }

// An image batch of shape (64, 3, 32, 32) counts as 64 samples.
nb::object default_sample_to_n_samples(nb::handle x) { return first_item(x).attr("shape")[nb::int_(0)]; }

nb::object apply_sample_to_model(nb::handle sample, nb::handle model, nb::handle conversion_function) {
    nb::object args, kwargs;
    kivo::unpack_pair(conversion_function(sample), args, kwargs);  // exactly (args, kwargs)
    // The model's result is returned as it is.
    return kivo::call_unpacked(model, args, kwargs);
}

}  // namespace

NB_MODULE(feedtonet, m) {
    nb::handle typing = kivo::typing();
    nb::handle Any = typing.attr("Any"), Tuple = typing.attr("Tuple"), Dict = typing.attr("Dict"),
               Callable = typing.attr("Callable");
    nb::handle str_type = (PyObject *)&PyUnicode_Type, int_type = (PyObject *)&PyLong_Type;
    nb::object pair = Tuple[nb::make_tuple(Tuple, Dict[nb::make_tuple(str_type, Any)])];
    // Callable takes its parameter types as a list, and both converter aliases share this one.
    nb::list one_any;
    one_any.append(Any);
    m.attr("GeneralizedModelInput") = pair;
    m.attr("DataLoaderSampleToModelInputs") = Callable[nb::make_tuple(one_any, pair)];
    m.attr("DataLoaderSampleToNSamples") = Callable[nb::make_tuple(one_any, int_type)];
    kivo::import_cached("torch.nn");
    m.attr("torch") = kivo::torch();  // for the model annotation

    kivo::def(m, "default_sample_to_model_inputs", default_sample_to_model_inputs,
              "(x: tuple) -> GeneralizedModelInput",
              "Default converter for data loaders that return (images, labels) pairs: only the first item\n"
              "is passed to the model, so the model's forward must take a single positional argument.");
    kivo::def(m, "default_sample_to_n_samples", default_sample_to_n_samples, "(x: tuple) -> int",
              "Default sample counter: expects a tuple whose first element is a tensor with the batch\n"
              "dimension at axis 0, and returns the size of that axis.");
    kivo::def(m, "apply_sample_to_model", apply_sample_to_model,
              "(sample: Any, model: torch.nn.Module, conversion_function: DataLoaderSampleToModelInputs) -> Any",
              "Extract the model arguments from a sample of torch.utils.data.DataLoader with\n"
              "`conversion_function`, execute the model with them and return the model output.");
}
