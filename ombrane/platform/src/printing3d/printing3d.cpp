// The 3D-printing classes as views over one shared ModelDocument: the
// package reads and writes it, the model lists its objects and build, a
// mesh verifies and the model repairs through mesh_ops.
#include "ombrane/platform/printing3d.h"

#include <utility>

#include "3mf/package.h"
#include "mesh/mesh_ops.h"
#include "model/model_document.h"
#include "ombrane/platform/errors.h"
#include "ombrane/platform/text.h"
#include "printing3d/printing3d_access.h"

namespace winrt::Windows::Graphics::Printing3D {

using ombrane::platform::kIllegalMethodCall;
using ombrane::platform::ModelDocument;
using ombrane::platform::PlatformError;
using DocPtr = std::shared_ptr<ModelDocument>;

namespace Collections = Foundation::Collections;

// Every view built from this model (meshes, components, build, and a package it is saved to)
// copies this same document pointer, so a change made through one of them, such as RepairAsync, is
// seen by all the others.
struct Printing3DModel::Impl {
    DocPtr doc;
};
struct Printing3DMesh::Impl {
    DocPtr doc;
    // Meshes sets this only to positions whose object has has_mesh set; VerifyAsync indexes
    // doc->objects with it directly.
    size_t object;  // index into doc->objects, a mesh object
};
struct Printing3DMeshVerificationResult::Impl {
    // Both lists are filled once by VerifyAsync and are const afterwards, so the views handed out
    // cannot change them.
    std::shared_ptr<const std::vector<uint32_t>> nonmanifold, reversed;
};
struct Printing3DComponent::Impl {
    DocPtr doc;
    // When is_build is true, object is not read; Build passes 0 for it.
    bool is_build;  // the build, whose components are the build items
    size_t object;  // otherwise index into doc->objects
};
struct Printing3DComponentWithMatrix::Impl {
    DocPtr doc;
    // Example: the second build item is {doc, SIZE_MAX, 1}, and the third component of object 4 is
    // {doc, 4, 2}.
    size_t object, component;  // object == SIZE_MAX: build item `component`
};
struct Printing3D3MFPackage::Impl {
    // This is null from construction until a model is saved into the package; SaveAsync refuses to
    // write while it is null.
    DocPtr doc;  // the model handed to SaveModelToPackageAsync
};

// Throws kIllegalMethodCall, naming the caller, for a handle with no Impl (for example a
// default-constructed one); otherwise returns the Impl itself, so fields are read without copying.
template <class ImplPtr>
static auto& Checked(const ImplPtr& impl, const wchar_t* what)
{
    if (!impl) throw PlatformError(kIllegalMethodCall, std::wstring(what) + L": empty handle");
    return *impl;
}

bool Printing3DMeshVerificationResult::IsValid() const
{
    const Impl& r = Checked(impl_, L"Printing3DMeshVerificationResult");
    // The mesh counts as valid only when neither list has an entry.
    return r.nonmanifold->empty() && r.reversed->empty();
}

Collections::IVectorView<uint32_t> Printing3DMeshVerificationResult::NonmanifoldTriangles() const
{
    return Collections::IVectorView<uint32_t>(Checked(impl_, L"Printing3DMeshVerificationResult").nonmanifold);
}

Collections::IVectorView<uint32_t> Printing3DMeshVerificationResult::ReversedNormalTriangles() const
{
    return Collections::IVectorView<uint32_t>(Checked(impl_, L"Printing3DMeshVerificationResult").reversed);
}

IAsyncOperation<Printing3DMeshVerificationResult> Printing3DMesh::VerifyAsync(Printing3DMeshVerificationMode) const
{
    // Hold the document: the caller may drop the mesh before completion.
    std::shared_ptr<Impl> self = impl_;
    // The handle is checked on the caller's thread before the hop; because the body has already
    // started, a failure here surfaces where the operation is awaited or fetched.
    Checked(self, L"Printing3DMesh");
    co_await resume_background();
    // The mesh is read from the shared document at this point on the worker, not when VerifyAsync
    // was called.
    ombrane::platform::MeshVerification found = ombrane::platform::VerifyMesh(self->doc->objects[self->object].mesh);
    auto result = std::make_shared<Printing3DMeshVerificationResult::Impl>();
    result->nonmanifold = std::make_shared<const std::vector<uint32_t>>(std::move(found.nonmanifold_triangles));
    result->reversed = std::make_shared<const std::vector<uint32_t>>(std::move(found.reversed_normal_triangles));
    co_return Printing3DMeshVerificationResult(std::move(result));
}

Collections::IVector<Printing3DComponentWithMatrix> Printing3DComponent::Components() const
{
    const Impl& c = Checked(impl_, L"Printing3DComponent");
    auto list = std::make_shared<std::vector<Printing3DComponentWithMatrix>>();
    // The count is taken now, so the list does not grow when the document later gains items.
    // Example: a build with three items gives three entries {doc, SIZE_MAX, 0}, {doc, SIZE_MAX, 1}
    // and {doc, SIZE_MAX, 2}.
    size_t n = c.is_build ? c.doc->build.size() : c.doc->objects[c.object].components.size();
    list->reserve(n);
    for (size_t i = 0; i < n; i++)
        list->emplace_back(std::make_shared<Printing3DComponentWithMatrix::Impl>(
            Printing3DComponentWithMatrix::Impl{c.doc, c.is_build ? SIZE_MAX : c.object, i}));
    return Collections::IVector<Printing3DComponentWithMatrix>(std::move(list));
}

Printing3DModelUnit Printing3DModel::Unit() const
{
    // The document's unit is converted by its numeric value, with no check of its range.
    return static_cast<Printing3DModelUnit>(Checked(impl_, L"Printing3DModel").doc->unit);
}

Collections::IVector<Printing3DMesh> Printing3DModel::Meshes() const
{
    const DocPtr& doc = Checked(impl_, L"Printing3DModel").doc;
    auto list = std::make_shared<std::vector<Printing3DMesh>>();
    // Positions in the returned list are not positions in doc->objects. Example: for objects
    // [component-only, mesh, mesh], the list holds meshes for objects 1 and 2.
    for (size_t i = 0; i < doc->objects.size(); i++)
        if (doc->objects[i].has_mesh)
            list->emplace_back(std::make_shared<Printing3DMesh::Impl>(Printing3DMesh::Impl{doc, i}));
    return Collections::IVector<Printing3DMesh>(std::move(list));
}

Collections::IVector<Printing3DComponent> Printing3DModel::Components() const
{
    const DocPtr& doc = Checked(impl_, L"Printing3DModel").doc;
    auto list = std::make_shared<std::vector<Printing3DComponent>>();
    list->reserve(doc->objects.size());
    // Each object becomes a component whether or not it has a mesh, so the list is as long as
    // doc->objects.
    for (size_t i = 0; i < doc->objects.size(); i++)
        list->emplace_back(std::make_shared<Printing3DComponent::Impl>(Printing3DComponent::Impl{doc, false, i}));
    return Collections::IVector<Printing3DComponent>(std::move(list));
}

Printing3DComponent Printing3DModel::Build() const
{
    const DocPtr& doc = Checked(impl_, L"Printing3DModel").doc;
    // The build is not stored in doc->objects; is_build makes Components list doc->build instead.
    return Printing3DComponent(std::make_shared<Printing3DComponent::Impl>(Printing3DComponent::Impl{doc, true, 0}));
}

// A snapshot keyed by name; a name given twice keeps its first value.
Collections::IMap<std::wstring, std::wstring> Printing3DModel::Metadata() const
{
    const DocPtr& doc = Checked(impl_, L"Printing3DModel").doc;
    auto map = std::make_shared<std::map<std::wstring, std::wstring>>();
    for (const ombrane::platform::MetadataEntry& m : doc->metadata)
        map->emplace(ombrane::platform::Utf8ToWide(m.name), ombrane::platform::Utf8ToWide(m.value));
    return Collections::IMap<std::wstring, std::wstring>(std::move(map));
}

IAsyncAction Printing3DModel::RepairAsync() const
{
    std::shared_ptr<Impl> self = impl_;
    Checked(self, L"Printing3DModel");
    co_await resume_background();
    // The repair changes the shared document in place, so every mesh view and package holding this
    // document sees the repaired meshes.
    for (ombrane::platform::Object& obj : self->doc->objects) {
        if (!obj.has_mesh) continue;
        // Each mesh is repaired with the fill property of the object that owns it.
        ombrane::platform::RepairMesh(obj.mesh, obj.FillProperty());
    }
}

// The package starts with no model; only SaveModelToPackageAsync gives it one.
Printing3D3MFPackage::Printing3D3MFPackage() : impl_(std::make_shared<Impl>()) {}

IAsyncOperation<Printing3DModel> Printing3D3MFPackage::LoadModelFromPackageAsync(
    Storage::Streams::IRandomAccessStream value) const
{
    co_await resume_background();
    // The whole package is in memory before the model exists, so the file
    // it came from may be overwritten by the save.
    DocPtr doc;
    // For an in-memory stream, the bytes are parsed where they lie; any other stream is first read
    // whole into a local buffer.
    if (const std::vector<uint8_t>* bytes = ombrane::platform::MemoryStreamBytes(value)) {
        doc = std::make_shared<ModelDocument>(ombrane::platform::ReadModelDocument(bytes->data(), bytes->size()));
    } else {
        std::vector<uint8_t> read = ombrane::platform::ReadAllBytes(value);
        doc = std::make_shared<ModelDocument>(ombrane::platform::ReadModelDocument(read.data(), read.size()));
    }
    // Each load makes a new document and leaves this package's own doc unchanged, so
    // SaveModelToPackageAsync must still be called before SaveAsync.
    co_return Printing3DModel(std::make_shared<Printing3DModel::Impl>(Printing3DModel::Impl{std::move(doc)}));
}

IAsyncAction Printing3D3MFPackage::SaveModelToPackageAsync(Printing3DModel value) const
{
    std::shared_ptr<Impl> self = impl_;
    co_await resume_background();
    // Only the pointer is stored, so later changes to the model before SaveAsync appear in the
    // written bytes. An empty model handle throws here, after the hop, and leaves the package as
    // it was.
    self->doc = Checked(value.GetImpl(), L"SaveModelToPackageAsync").doc;
}

IAsyncOperation<Storage::Streams::IRandomAccessStream> Printing3D3MFPackage::SaveAsync() const
{
    std::shared_ptr<Impl> self = impl_;
    co_await resume_background();
    if (!self->doc) throw PlatformError(kIllegalMethodCall, L"SaveAsync: no model was saved to the package");
    // Serialisation happens at SaveAsync time, from the document as it stands then.
    std::vector<uint8_t> bytes = ombrane::platform::WriteModelDocument(*self->doc);
    co_return Storage::Streams::InMemoryRandomAccessStream(std::move(bytes));
}

}  // namespace winrt::Windows::Graphics::Printing3D

namespace ombrane::platform {

winrt::Windows::Graphics::Printing3D::Printing3DModel ModelOver(std::shared_ptr<ModelDocument> doc)
{
    using winrt::Windows::Graphics::Printing3D::Printing3DModel;
    // The new model wraps the given document and shares it, so changes through the model reach the
    // caller's pointer.
    return Printing3DModel(std::make_shared<Printing3DModel::Impl>(Printing3DModel::Impl{std::move(doc)}));
}

std::shared_ptr<ModelDocument> DocumentOf(const winrt::Windows::Graphics::Printing3D::Printing3DModel& model)
{
    // An empty model handle yields nullptr instead of throwing.
    return model.GetImpl() ? model.GetImpl()->doc : nullptr;
}

}  // namespace ombrane::platform
