# The model-directory tool and the reference detector's model directory.
set(model_tool_dir ${CMAKE_CURRENT_SOURCE_DIR}/model)
# The ONNX library (libonnx-dev) reads, checks, infers shapes of and rewrites the networks; its
# imported target brings libonnx_proto and protobuf.
find_package(Protobuf REQUIRED)
find_package(ONNX CONFIG REQUIRED)
add_library(model_directory STATIC ${model_tool_dir}/model_directory.cpp ${model_tool_dir}/onnx_signature.cpp
            ${model_tool_dir}/onnx_float32.cpp ${model_tool_dir}/standard_export.cpp)
target_link_libraries(model_directory PUBLIC graph_description preprocess_bundle onnx onnx_proto)

add_executable(visicam_model ${model_tool_dir}/visicam_model.cpp)
target_link_libraries(visicam_model PRIVATE model_directory)
# The operator library copied as deploy.so unless --operator-library names another.
target_compile_definitions(visicam_model PRIVATE VISICAM_OPERATOR_LIBRARY="$<TARGET_FILE:visicam_operator_library>")
add_dependencies(visicam_model visicam_operator_library)

# The reference detector (weights set by hand for the synthetic scene's objects) and its model
# directory, built with the project so that tests and the demo need nothing from outside.
set(reference_generator ${CMAKE_CURRENT_SOURCE_DIR}/reference_detector/generate_reference_detector.py)
set(reference_onnx ${CMAKE_BINARY_DIR}/models/reference_detector.onnx)
set(VISICAM_REFERENCE_MODEL_DIR ${CMAKE_BINARY_DIR}/models/visicam CACHE INTERNAL
    "Model directory of the reference detector (deploy.json, deploy.params, deploy.so, preprocess/)")
add_custom_command(
  OUTPUT ${reference_onnx}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/models
  COMMAND /usr/bin/python3 ${reference_generator} --objects ${CMAKE_CURRENT_SOURCE_DIR}/scene_objects.json
          --output ${reference_onnx}
  DEPENDS ${reference_generator} ${CMAKE_CURRENT_SOURCE_DIR}/scene_objects.json
  COMMENT "Generating the reference detector network")
add_custom_command(
  OUTPUT ${VISICAM_REFERENCE_MODEL_DIR}/deploy.json
  COMMAND visicam_model --onnx ${reference_onnx} --out ${VISICAM_REFERENCE_MODEL_DIR}
          --target tarvo --output-type float16
  DEPENDS visicam_model visicam_operator_library ${reference_onnx}
  COMMENT "Writing the reference model directory ${VISICAM_REFERENCE_MODEL_DIR}")
add_custom_target(reference_model ALL DEPENDS ${VISICAM_REFERENCE_MODEL_DIR}/deploy.json)
