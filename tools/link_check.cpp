// The program of the link checks (CMakeLists.txt): it only gives the linker a
// program to link each library into, whole, with what that library links.
int main()
{
    return 0;
}
