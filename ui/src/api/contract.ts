// Compile-time contract between the server's OpenAPI document and the bodies
// the screens read (api/types.ts). A schema the server still leaves empty is
// skipped; once it has properties, every field the UI reads must be there
// with a compatible type, or the type check fails.
import type { components } from "./schema";
import type * as T from "./types";

type Schemas = components["schemas"];
type Described<S> = string extends keyof S ? false : [keyof S] extends [never] ? false : true;
type Holds<S, Mine> = Described<S> extends false ? true : S extends Mine ? true : false;
type Assert<Ok extends true> = Ok;

export type Contract = [
  Assert<Holds<Schemas["Meta"], T.Meta>>,
  Assert<Holds<Schemas["DeviceList"], T.DeviceList>>,
  Assert<Holds<Schemas["DeviceView"], T.DeviceView>>,
  Assert<Holds<Schemas["DeviceFacets"], T.DeviceFacets>>,
  Assert<Holds<Schemas["InterfaceList"], T.InterfaceList>>,
  Assert<Holds<Schemas["GraphResponse"], T.GraphResponse>>,
  Assert<Holds<Schemas["PollerHealth"], T.PollerHealth>>,
];
