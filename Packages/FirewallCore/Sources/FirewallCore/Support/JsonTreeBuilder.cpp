#include "FirewallCore/Support/JsonTreeBuilder.h"

#include <utility>

namespace harrowmet {

Json JsonTreeBuilder::take() {
    open_.clear();
    member_ = nullptr;
    return std::exchange(root_, Json());
}

Json* JsonTreeBuilder::place(Json value) {
    if (open_.empty()) {
        root_ = std::move(value);
        return &root_;
    }
    Json& container = *open_.back();
    if (container.is_array()) {
        container.push_back(std::move(value));
        return &container.back();
    }
    *member_ = std::move(value);
    return member_;
}

bool JsonTreeBuilder::null() {
    place(nullptr);
    return true;
}

bool JsonTreeBuilder::boolean(bool value) {
    place(value);
    return true;
}

bool JsonTreeBuilder::number_integer(std::int64_t value) {
    place(value);
    return true;
}

bool JsonTreeBuilder::number_unsigned(std::uint64_t value) {
    place(value);
    return true;
}

bool JsonTreeBuilder::number_float(double value, const std::string& /*text*/) {
    place(value);
    return true;
}

bool JsonTreeBuilder::string(std::string& value) {
    place(value);
    return true;
}

bool JsonTreeBuilder::binary(Json::binary_t& value) {
    place(Json::binary(std::move(value)));
    return true;
}

bool JsonTreeBuilder::start_object(std::size_t /*elements*/) {
    open_.push_back(place(Json::object()));
    return true;
}

bool JsonTreeBuilder::key(std::string& name) {
    // Inserts null now and keeps the place; a repeated key finds its member, so the later value
    // wins. Written keys mostly come in sorted order (our writers sort them), so the end of the
    // object is the first place tried; a wrong hint costs an ordinary search.
    auto& members = open_.back()->get_ref<Json::object_t&>();
    member_ = &members.emplace_hint(members.end(), name, nullptr)->second;
    return true;
}

bool JsonTreeBuilder::end_object() {
    open_.pop_back();
    return true;
}

bool JsonTreeBuilder::start_array(std::size_t /*elements*/) {
    open_.push_back(place(Json::array()));
    return true;
}

bool JsonTreeBuilder::end_array() {
    open_.pop_back();
    return true;
}

}  // namespace harrowmet
